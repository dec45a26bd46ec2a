#pragma once

#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_result_header.h"
#include "desktop_client/vault/vault_settings.h"

#include <QString>

namespace vorlen::desktop::vault {

// What the settings page saves. `vault_intake_settings` and `access_code` travel only for an
// intake vault; the code is never kept by the client beyond this request.
struct VaultUpdateSettingsRequest
{
    QString display_name;
    int keep_revision_count = 1; // below 1 is sent as 0
    bool versioning_enabled = true;
    bool is_vault_intake = false;
    VaultIntakeSettings vault_intake_settings;
    QString access_code;
};

struct VaultUpdateBrandingRequest
{
    bool branding_enabled = false;
    QString branding_display_name;
};

struct VaultSettingsResult : VaultResultHeader
{
    VaultSettings settings;
};

struct VaultBrandingResult : VaultResultHeader
{
    VaultBranding branding;
};

} // namespace vorlen::desktop::vault
