#pragma once

#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace vorlen::desktop::vault {

// One vault as the signed-in user can open it: personal, team, Vault Intake or a shared
// folder opened as its own scope.
struct VaultWorkspace
{
    int verification_export_version = 0;
    bool verification_export_available = false;
    QString vault_id;
    QString workspace_id;
    QString name;
    QString label;
    QString kind_label;
    QString scope_label;
    QString secondary;
    QString team_id;
    QString workspace_type;
    QString metadata_privacy_mode;
    QString root_object_id;
    QString scope_object_id;
    QString search_scope_object_id;
    bool encrypted_names_enabled = true;
    bool is_vault_intake = false;
    bool is_shared_scope = false;
    bool can_write = true;
    bool is_pending_delete = false;
    bool storage_billing_details_visible = false;
    QString deleting_at;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    QString storage_current_size_label;
    QString storage_workspace_current_size_label;
    QString storage_included_size_label;
    QString storage_offering_label;
    QString authorization_generation;

    friend bool operator==(const VaultWorkspace &, const VaultWorkspace &) = default;
};

struct ListVaultWorkspacesResult : VaultResultHeader
{
    std::vector<VaultWorkspace> workspaces; // in the service's order
};

// The folder a workspace opens at: a shared folder's own scope, else the vault's root.
[[nodiscard]] QString vault_workspace_active_root_object_id(const VaultWorkspace &workspace);
// Whether a refreshed record still names the same open place (ids, scope and search scope),
// so the open browser and key context of the workspace survive the refresh.
[[nodiscard]] bool vault_workspace_preserves_active_open_context(const VaultWorkspace &current,
                                                                 const VaultWorkspace &refreshed);

// The agent's form for the window; "encrypted_metadata" only when the flag is set.
[[nodiscard]] QJsonObject vault_workspace_to_json(const VaultWorkspace &workspace);
[[nodiscard]] QJsonArray vault_workspaces_to_json(const std::vector<VaultWorkspace> &workspaces);

} // namespace vorlen::desktop::vault
