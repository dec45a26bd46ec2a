#pragma once

#include "desktop_client/session/desktop_active_session.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/state/desktop_vault_sync_safety_event.h"
#include "desktop_client/relay/relay_types.h"
#include "desktop_client/teams/teams_types.h"
#include "native_client/workspace_dero_zarues.h"
#include "native_client/workspace_product_policy.h"
#include "desktop_client/vault/vault_activity_item.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_overview.h"
#include "desktop_client/vault/vault_settings.h"
#include "desktop_client/vault/vault_share_link.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The state records the agent's services keep and the snapshot reads. Services that do not
// exist yet leave their record at its defaults; lists whose element records belong to a
// later service are held in their published JSON form until that service brings its types.
namespace vorlen::desktop::vault {
class VaultTransferWorker;
}

namespace vorlen::desktop::agent_detail {

struct AgentMainLoopLag
{
    std::atomic<std::int64_t> main_loop_lag_ms{0};
    std::atomic<std::int64_t> max_main_loop_lag_ms{0};
};

// An intake upload held back until its browser verification passes. All empty, no attempts:
// none waits.
struct AgentPublicVaultIntakePendingVerification
{
    QStringList file_paths;
    QString folder_path;
    // Both untrimmed, as the sender typed them; never logged or published.
    QString sender_note;
    QString access_code;
    QString challenge_id;
    QString upload_prepare_token;
    QUrl challenge_url;
    int poll_attempts = 0;
};

struct AgentSessionState
{
    QString state_store_path;
    bool state_store_open = false;
    QString state_store_error;
    QString secure_store_service;
    bool secure_store_available = false;
    bool restore_checked = false;
    bool signed_in = false;
    bool auth_stale = false;
    // A cookie was restored while no active-session row exists; never published.
    bool restored_without_active_session = false;
    QString account_email;
    QString error;
    // Published only in its safe form.
    std::optional<DesktopActiveSession> active_session;
};

struct AgentAuthState
{
    QString state = QStringLiteral("idle");
    bool busy = false;
    QString error;
    QString status_text = QStringLiteral("Signed out");
    bool browser_verification_pending = false;
    bool verification_fallback_visible = false;
    QUrl challenge_url;
    std::int32_t browser_open_token = 0;
    bool mfa_required = false;
    QStringList mfa_methods;
    QString flow_id;

    // The flow's working values: they never leave the agent (no snapshot, no log).
    QString identifier;
    QString password;
    bool remember_me = false;
    QString challenge_id;
    QString mfa_challenge_id;
    std::int32_t challenge_poll_attempts = 0;
    std::int32_t region_redirects = 0;
};

struct AgentPowerState
{
    bool prevent_sleep_enabled = true;
    bool inhibited = false;
    bool system_suspended = false;
};

// The teams service's state; only the runtime thread reads or writes it.
struct AgentTeamsState
{
    bool workspaces_loading = false;
    QString workspaces_error;
    QString selected_workspace_id;
    std::vector<teams::TeamWorkspace> workspaces; // in the service's order
    bool members_loading = false;
    QString members_error;
    QString members_team_id;
    std::vector<teams::TeamMember> members;
    bool vault_access_loading = false;
    QString vault_access_error;
    QString vault_access_team_id;
    std::vector<teams::TeamVaultAccessVault> vault_access_vaults;
    std::vector<teams::TeamVaultAccessMember> vault_access_members;
    std::vector<teams::TeamVaultAccessEntry> vault_access_entries;
    // The team Vault key held for grants; memory only, never published.
    std::optional<std::array<std::uint8_t, 32>> unlocked_tmk;
    std::int32_t unlocked_tmk_version = 0;
    QString unlocked_team_id;
    QString unlocked_vault_id;
    QString unlocked_vault_name;
    bool action_busy = false;
    QString action_message;
    bool action_error = false;
};

struct AgentRelayState
{
    QString error;
    QString receive_error;
    bool dero_zaru_release_pending = false;
    QString dero_zaru_release_status;
    struct ProductContext
    {
        QString context_key;
        QString workspace_id;
        bool loading = false;
        bool ready = false;
        QString error;
        // Reset values are those of a workspace whose limits are not known yet.
        vorlen::native::WorkspaceEntitlements entitlements;
        vorlen::native::WorkspaceAccountSettings account_settings;
        bool client_side_encryption_enabled = true;
        QList<vorlen::native::WorkspaceFilePass> dero_zarues;
        bool dero_zarues_loaded = false;
        bool dero_zarues_supported = false;
    } product_context;
    bool download_metadata_busy = false;
    bool download_metadata_retrying = false;
    QList<relay::RelayTransferSnapshot> transfers;
    // Insertion order; the indexes below always describe exactly this list.
    std::vector<DesktopTransferQueueRecord> relay_queue_records;
    QStringList relay_send_order;
    QHash<QString, QString> relay_queue_ids_by_transfer;
    QHash<QString, QString> relay_queue_ids_by_resume_key;
    QHash<QString, QString> resume_transfer_ids;
    QHash<QString, QString> resume_fingerprints;
    QHash<QString, QString> pending_receive_keys;
};

struct AgentUpdatesState
{
    bool supported = false;
    bool checking = false;
    bool downloading = false;
    bool available = false;
    bool mandatory = false;
    bool hard_gate_active = false;
    std::int64_t required_version_code = 0;
    bool ready_to_install = false;
    bool windows_msi_install = false;
    bool waiting_for_idle = false;
    bool installing = false;
    bool can_launch_package_manager = false;
    std::int64_t bytes_received = 0;
    std::int64_t bytes_total = 0;
    QString latest_version;
    QString release_notes_url;
    QString status_text;
    QString error;
    QString staged_file_path;
    QString staged_filename;
    QString install_method;
    QString package_manager;
    QString upgrade_command;
    QString setup_command;
};

struct AgentVaultSyncProgressState
{
    bool active = false;
    QString job_id;
    QString sync_root_id;
    QString workspace_id;
    QString phase_text;
    bool waiting_for_transfer_memory = false;
    QString detail_text;
    std::int64_t done = 0;
    std::int64_t total = 0;
    double progress = 0.0;
    bool indeterminate = true;
};

struct AgentVaultSyncState
{
    std::optional<DesktopVaultSyncRoot> root;
    // The sync context workspace's plan; its `loaded` flag is "entitlements_loaded".
    vorlen::native::WorkspaceEntitlements entitlements;
    QHash<QString, vorlen::native::WorkspaceEntitlements> entitlements_by_workspace;
    QHash<QString, QString> entitlement_errors_by_workspace;
    QString context_workspace_id;
    QString context_error;
    bool context_loading = false;
    bool pass_running = false;
    // Mirrors the system's sleep; the power service keeps it equal to its own record.
    bool suspended = false;
    bool immediate_trash_running = false;
    QSet<QString> immediate_trash_root_ids;
    QSet<QString> immediate_trash_workspace_ids;
    QString immediate_trash_root_id;
    QString immediate_trash_workspace_id;
    bool read_only = false;
    QString status_text;
    QString error;
    AgentVaultSyncProgressState progress;
    std::optional<DesktopVaultSyncSafetyEvent> safety_event;
    std::vector<DesktopVaultSyncCondition> conditions;
    std::int32_t unreadable_remote_metadata_count = 0;
    QStringList unreadable_remote_metadata_fingerprints;
    std::int64_t trash_bytes = 0;
    std::int32_t trash_files = 0;
    std::int32_t trash_batches = 0;
    std::int64_t trash_oldest_created_at = 0;
    QJsonArray trash_batch_list;
    QString trash_error;
    bool trash_auto_prune_enabled = true;
    std::int32_t trash_retention_days = 14;
    bool pause_on_empty_scan = true;
    bool restore_local_deletes = false;
    QString pass_root_id;
    QString pass_workspace_id;
    QStringList startup_root_ids;
    QString engine_root_hint;
    std::shared_ptr<std::atomic<bool>> pass_cancel;
};

// The unlocked keys of one vault workspace, kept per workspace id for transfers and Vault
// Sync; only a lock forgets them.
struct AgentVaultWorkspaceKeyContext
{
    QString workspace_id;
    QString vault_id;
    // A shared folder's active root; empty for every other workspace.
    QString scope_object_id;
    std::array<std::uint8_t, 32> vault_key{};
    vault::VaultIntakeKeyContext vault_intake_key_context;
    bool shared_scope = false;
    bool restricted = false;
    std::int64_t unlocked_at = 0;
};

// Owned by the vault runtime; read and written on the runtime thread only. Reset by move
// assignment, never copied.
struct AgentVaultState
{
    QJsonObject verification_export;
    std::shared_ptr<std::atomic<bool>> verification_export_cancel;
    bool loading = false;
    bool action_busy = false;
    // Null while no verification export runs.
    QString verification_export_text;
    bool share_links_loading = false;
    // Loads of the share-link list, numbered as they are asked for, and the newest whose list is
    // held: an older one answering later is not the list any more.
    std::uint64_t share_link_loads_asked = 0;
    std::uint64_t share_link_load_held = 0;
    bool admin_loading = false;
    bool delete_action_requires_mfa = false;
    QString error;
    QString unlock_error;
    QString admin_error;
    QString selected_workspace_id;
    std::vector<vault::VaultWorkspace> workspaces;
    bool key_material_unlocked = false;
    // Never published: the secret kind and the keys of the last unlock.
    QString key_material_unlock_method;
    std::optional<std::array<std::uint8_t, 32>> user_master_key;
    std::vector<std::uint8_t> unlocked_key_bytes;
    int unlocked_key_version = 0;
    std::optional<std::array<std::uint8_t, 32>> vault_key;
    vault::VaultIntakeKeyContext vault_intake_key_context;
    QHash<QString, AgentVaultWorkspaceKeyContext> workspace_key_contexts;
    bool unlocked = false;
    bool browser_loaded = false;
    bool search_active = false;
    QString search_query;
    QString search_previous_object_id;
    QString current_object_id;
    QString scope_object_id;
    std::optional<vault::VaultOverview> overview;
    vault::VaultBrowser browser;
    QString intake_sender_note_object_id;
    QString intake_sender_note;
    std::vector<vault::VaultShareLink> share_links;
    std::vector<vault::VaultActivityItem> activity;
    std::int32_t activity_page = 0;
    bool activity_has_previous_page = false;
    bool activity_has_next_page = false;
    std::vector<std::pair<qint64, QString>> activity_page_cursors;
    qint64 activity_next_page_key = 0;
    QString activity_next_page_cursor;
    std::optional<vault::VaultSettings> settings;
    std::vector<vault::VaultIntakeSummary> vault_intakes;
    bool public_vault_intake_loading = false;
    bool public_vault_intake_verification_pending = false;
    QUrl public_vault_intake_url;
    QUrl public_vault_intake_api_base_url;
    QString public_vault_intake_error;
    bool public_vault_intake_manifest_loaded = false;
    QJsonObject public_vault_intake_manifest;
    AgentPublicVaultIntakePendingVerification public_vault_intake_verification;
    std::int32_t public_vault_intake_browser_open_token = 0;
    std::vector<vault::VaultTransferSnapshot> transfers;
    std::vector<DesktopTransferQueueRecord> vault_records;
    // The coordinator's queue: ids in scheduling order, queue id and resume record by transfer
    // id, and the running workers, which their lanes own.
    QStringList transfer_queue_order;
    QHash<QString, QString> transfer_queue_ids;
    QHash<QString, DesktopVaultResumeRecord> resume_records;
    QHash<QString, vault::VaultTransferWorker *> transfer_workers;
    bool transfer_queue_restored = false;

    AgentVaultSyncState sync;

    AgentVaultState() = default;
    AgentVaultState(const AgentVaultState &) = delete;
    AgentVaultState &operator=(const AgentVaultState &) = delete;
    AgentVaultState(AgentVaultState &&) = default;
    AgentVaultState &operator=(AgentVaultState &&) = default;
};

} // namespace vorlen::desktop::agent_detail
