#pragma once

#include "desktop_client/vault/vault_activity_item.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_overview.h"
#include "desktop_client/vault/vault_settings.h"
#include "desktop_client/vault/vault_share_link.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <vector>

// The window's readers of the vault records the agent publishes. None fails: a wrong type
// gives the key's default, and a record without its identifying key is left out.
namespace vorlen::desktop::vault {

// Empty when both the workspace id (or, when that is no string, "id") and the vault id are
// blank; either one stands in for the other.
[[nodiscard]] std::optional<VaultWorkspace> vault_workspace_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultWorkspace> vault_workspaces_from_json(const QJsonArray &array);
[[nodiscard]] std::optional<VaultOverview> vault_overview_from_json(const QJsonObject &object);
// The byte size is not part of the agent's form: a decoded entry holds 0 there.
[[nodiscard]] std::optional<VaultEntry> vault_entry_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultEntry> vault_entries_from_json(const QJsonArray &array);
[[nodiscard]] std::optional<VaultFolder> vault_folder_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultFolder> vault_folders_from_json(const QJsonArray &array);
[[nodiscard]] std::optional<VaultBrowser> vault_browser_from_json(const QJsonObject &object);


[[nodiscard]] std::optional<VaultShareLink> vault_share_link_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultShareLink> vault_share_links_from_json(const QJsonArray &array);
[[nodiscard]] std::optional<VaultActivityItem>
vault_activity_item_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultActivityItem>
vault_activity_items_from_json(const QJsonArray &array);
// Always a record: the empty object gives the settings' defaults.
[[nodiscard]] VaultIntakeSettings vault_intake_settings_from_safe_json(const QJsonObject &object);
[[nodiscard]] std::optional<VaultIntakeManifest>
vault_intake_manifest_from_json(const QJsonObject &object);
// Always a record.
[[nodiscard]] VaultBranding vault_branding_from_json(const QJsonObject &object);
[[nodiscard]] std::optional<VaultSettings> vault_settings_from_json(const QJsonObject &object);
[[nodiscard]] std::optional<VaultIntakeSummary>
vault_intake_summary_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultIntakeSummary>
vault_intake_summaries_from_json(const QJsonArray &array);

} // namespace vorlen::desktop::vault
