/*
 * Holds a vault's settings and public branding as plain values, with writers that turn them into
 * JSON. The settings own a copy of the branding and of the intake settings, so copying one record
 * copies the whole state.
 */
#pragma once

#include "desktop_client/vault/vault_intake_settings.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace vorlen::desktop::vault {

// How a vault presents itself on its public pages.
struct VaultBranding
{
    QString vault_id;
    bool branding_enabled = false;
    QString branding_display_name;
    // Independent of the logo fields below: setting or clearing it leaves them as they are.
    bool has_logo = false;
    QString logo_url;
    QString logo_content_type;
    QString logo_size_label;
    std::int64_t logo_size_bytes = 0;
    QString logo_updated_at;
    std::int64_t logo_updated_at_epoch = 0;

    friend bool operator==(const VaultBranding &, const VaultBranding &) = default;
};

// A default record keeps one revision, has versioning on, allows 30 grace days and requires
// recovery material. The struct enforces no ranges and no agreement between fields.
struct VaultSettings
{
    QString vault_id;
    QString display_name;
    bool is_vault_intake = false;
    bool is_team_vault = false;
    QString updated_at;
    int keep_revision_count = 1;
    bool versioning_enabled = true;
    int soft_delete_grace_days = 30;
    bool recovery_material_required = true;
    bool is_pending_delete = false;
    bool storage_billing_details_visible = false;
    QString deleting_at;
    QString fully_deleted_at;
    VaultIntakeSettings vault_intake_settings;
    VaultBranding branding;
    QString storage_current_size_label;
    QString storage_workspace_current_size_label;
    QString storage_included_size_label;
    QString storage_offering_label;

    friend bool operator==(const VaultSettings &, const VaultSettings &) = default;
};

// A field added to a struct joins its defaulted comparison by itself but must be added to the
// writer by hand.
[[nodiscard]] QJsonObject vault_branding_to_json(const VaultBranding &branding);
[[nodiscard]] QJsonObject vault_settings_to_json(const VaultSettings &settings);

} // namespace vorlen::desktop::vault
