// The background open of the selected workspace: one pool job reads its Vault Sync folder and
// settings, its plan and, with the user key material open, its keys.
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_client/vault_sync/vault_sync_settings.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/session/workspace_product_context_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QPointer>

namespace vorlen::desktop::agent_detail {

namespace {

// Everything the worker needs, copied by value while the state can be read, so the job never
// touches the live state. The master key is filled in only when key_material_available is true.
struct WorkspacePreloadRequest
{
    vault::VaultWorkspace workspace;
    vault::VaultClientConfig config;
    WorkspaceProductContextClientConfig product_config;
    QString state_store_path;
    bool state_store_available = false;
    bool key_material_available = false;
    std::array<std::uint8_t, 32> user_master_key{};
    QString unlock_method;
};

// Carries the outcome of three independent stages: settings, plan and keys. A failure in one
// leaves the others usable, which is why each has its own error and the last two also record
// whether they were tried at all.
struct WorkspacePreloadResult
{
    bool settings_ok = true;
    QString settings_error;
    std::optional<DesktopVaultSyncRoot> root;
    QString conditions_error;
    std::vector<DesktopVaultSyncCondition> conditions;
    QString settings_read_error;
    // The defaults until the stage reads them.
    bool pause_on_empty_scan = vault_sync_settings::kPauseOnEmptyScanDefault;
    bool restore_local_deletes = vault_sync_settings::kRestoreLocalDeletesDefault;
    bool trash_auto_prune = vault_sync_settings::kTrashAutoPruneDefault;
    int trash_retention_days = vault_sync_settings::kTrashRetentionDaysDefault;
    QString safety_error;
    std::optional<DesktopVaultSyncSafetyEvent> safety_event;
    bool entitlements_requested = false;
    WorkspaceProductContextResult product;
    bool unlock_attempted = false;
    int unlock_status = 0;
    QString unlock_error;
    vault::VaultUnlockedKeys keys;
};

// Needs both a non-blank cookie and a valid base URL; a cookie of spaces counts as none.
// schedule_open uses the same test to raise context_loading, so the flag goes up just when the
// worker will ask for the plan.
bool session_reachable(const vault::VaultClientConfig &config)
{
    return !config.session_cookie.trimmed().isEmpty() && config.api_base_url.isValid();
}

WorkspacePreloadResult preload_workspace_in_worker(const WorkspacePreloadRequest &request)
{
    WorkspacePreloadResult result;
    const vault::VaultWorkspace &workspace = request.workspace;
    // A store that is not open skips this stage and leaves settings_ok true with no root, which
    // later reads as "no folder chosen". An open store with a blank path is reported as an error
    // instead.
    if (request.state_store_available) {
        if (request.state_store_path.trimmed().isEmpty()) {
            result.settings_ok = false;
            result.settings_error = QStringLiteral("Local Vault Sync storage is unavailable.");
        } else {
            SqliteDesktopStateStore store(request.state_store_path);
            QString error;
            if (!store.open(&error)) {
                result.settings_ok = false;
                result.settings_error = error;
            } else {
                QString root_error;
                // An empty root with a blank error means that no folder is set up for this
                // workspace, which is a normal result. Only error text turns it into a failure,
                // and then the root is dropped so nothing below works from it.
                result.root = store.vault_sync_root_for_workspace(workspace.workspace_id, &root_error);
                if (!root_error.trimmed().isEmpty()) {
                    result.settings_ok = false;
                    result.settings_error = root_error;
                    result.root.reset();
                }
                // Stored text is read leniently: anything unreadable is the default.
                const auto read_setting = [&store, &result](const QString &key) {
                    QString error;
                    std::optional<QString> value = store.setting(key, &error);
                    // Keeps the first error of the four setting reads. If the second and the
                    // fourth fail, the log shows the second, and the other settings are still
                    // read.
                    if (result.settings_read_error.trimmed().isEmpty() && !error.trimmed().isEmpty())
                        result.settings_read_error = error;
                    return value;
                };
                result.pause_on_empty_scan = vault_sync_settings::bool_value(
                    read_setting(vault_sync_settings::pause_on_empty_scan_key()),
                    vault_sync_settings::kPauseOnEmptyScanDefault);
                result.restore_local_deletes = vault_sync_settings::bool_value(
                    read_setting(vault_sync_settings::restore_local_deletes_key()),
                    vault_sync_settings::kRestoreLocalDeletesDefault);
                result.trash_auto_prune = vault_sync_settings::bool_value(
                    read_setting(vault_sync_settings::trash_auto_prune_key()),
                    vault_sync_settings::kTrashAutoPruneDefault);
                result.trash_retention_days = vault_sync_settings::trash_retention_days_value(
                    read_setting(vault_sync_settings::trash_retention_days_key()));
                // The root was looked up by workspace id, so its vault id is checked as well.
                // Conditions and the safety event of a root tied to another vault would be wrong
                // for this one and are not loaded.
                if (result.root && result.root->vault_id == workspace.vault_id) {
                    result.conditions =
                        store.vault_sync_conditions(result.root->sync_root_id, &result.conditions_error);
                    const std::optional<QString> stored = store.setting(
                        vault_sync::vault_sync_safety_pending_key(result.root->sync_root_id),
                        &result.safety_error);
                    if (stored) {
                        std::optional<DesktopVaultSyncSafetyEvent> event =
                            vault_sync::vault_sync_safety_event_from_json(*stored);
                        // The stored event counts only if it names this very root and has this one
                        // reason. Text that does not parse, or an event with another reason,
                        // leaves safety_event empty.
                        if (event && event->sync_root_id == result.root->sync_root_id
                            && event->reason == QLatin1String("empty-tracked-local-scan"))
                            result.safety_event = std::move(event);
                    }
                }
            }
        }
    }
    // This stage does not depend on the settings above, so a broken local store still lets the
    // plan load. A blank team id asks for the user's own plan, any other for the team's.
    if (session_reachable(request.config)) {
        result.entitlements_requested = true;
        WorkspaceProductContextClient product(request.product_config);
        result.product = workspace.team_id.trimmed().isEmpty()
                             ? product.load_user_entitlements()
                             : product.load_team_entitlements(workspace.team_id.trimmed());
    }
    // Without the master key there is nothing to unwrap, so unlock_attempted stays false and the
    // runtime side leaves the held keys and the lock state as they are.
    if (request.key_material_available) {
        result.unlock_attempted = true;
        vault::VaultClient client(request.config);
        const QString kind = request.unlock_method.trimmed().isEmpty()
                                 ? QStringLiteral("passphrase")
                                 : request.unlock_method.trimmed();
        // A shared scope takes two fetches: the user's own unlock material and then the material
        // of the scope's root object. Both go into the unwrapping along with the master key, so a
        // failure of either ends the attempt with its own status and text.
        if (workspace.is_shared_scope) {
            const vault::VaultUnlockMaterialResult material = client.unlock_material(kind);
            if (!material.ok) {
                result.unlock_status = material.http_status;
                result.unlock_error = material.error;
            } else {
                const vault::VaultScopeUnlockMaterialResult scope = client.unlock_scope(
                    workspace.vault_id, vault::vault_workspace_active_root_object_id(workspace), kind);
                if (!scope.ok) {
                    result.unlock_status = scope.http_status;
                    result.unlock_error = scope.error;
                } else {
                    result.keys = vault::unlock_shared_scope_keys_with_umk(
                        material.material, scope.material, request.user_master_key);
                }
            }
        } else {
            const vault::VaultUnlockMaterialResult material =
                client.unlock_vault(workspace.vault_id, kind);
            if (!material.ok) {
                result.unlock_status = material.http_status;
                result.unlock_error = material.error;
            } else {
                // When the fetch works but the unwrapping does not, unlock_status stays 0 and
                // unlock_error blank. The reason is then in keys.error, which the runtime side
                // falls back to.
                result.keys = vault::unlock_vault_keys_with_umk(material.material,
                                                                request.user_master_key);
            }
        }
    }
    return result;
}

// Paused is tested first and so wins over enabled. An enabled root with last_scan_at 0 reads
// "Vault Sync is enabled"; with any time above 0 it reads "Last sync completed".
QString sync_status_text(const DesktopVaultSyncRoot &root)
{
    if (root.paused)
        return QStringLiteral("Vault Sync is paused");
    if (root.enabled)
        return root.last_scan_at > 0 ? QStringLiteral("Last sync completed")
                                     : QStringLiteral("Vault Sync is enabled");
    return QStringLiteral("Vault Sync is disabled");
}

} // namespace

WorkspaceProductContextClientConfig vault_product_context_config(const vault::VaultClientConfig &config)
{
    WorkspaceProductContextClientConfig product;
    product.timeout_ms = 15000;
    product.api_base_url = config.api_base_url;
    product.session_cookie = config.session_cookie;
    // Both clients present the same session cookie, so a cookie rotated by the plan request must
    // reach the same callback as one changed by a vault request. Otherwise the next request would
    // go out with the old one.
    product.on_session_cookie_rotated = config.on_session_cookie_changed;
    product.timeout_ms = config.timeout_ms;
    product.allow_local_http = config.allow_local_http;
    return product;
}

// Works in two halves. The first, run by the caller, stamps the counters, resets the sync context
// and queues the job; the second, posted back to the runtime, applies the result if nothing has
// moved on. done may be empty; it gets false when no workspace is selected, the queue refuses the
// job or the result is stale.
void AgentVaultWorkspaceActivationService::Impl::schedule_open(std::function<void(bool)> done)
{
    const vault::VaultWorkspace *selected = workspace_by_id(state().selected_workspace_id);
    if (!selected) {
        if (done)
            done(false);
        return;
    }
    // A copy, because the pointer leads into the state's workspace list, which may be replaced
    // long before the job ends.
    const vault::VaultWorkspace workspace = *selected;
    auto &r = deps.runtime;
    // Only the activation counter is raised here; the other four are just remembered. With the
    // counter at 4, a first open takes 5 and a second takes 6, so the first result finds 5 against
    // 6 and is dropped.
    const std::uint64_t activation = ++*r.workspace_activation_generation;
    const std::uint64_t selection = *r.workspace_selection_generation;
    const std::uint64_t worker = *r.worker_generation;
    const std::uint64_t workspaces = *r.workspaces_generation;
    const std::uint64_t mutation = *r.action_generation;
    std::uint64_t token = 0;
    // The token marks this context change with the observer. Without an observer it stays 0, which
    // the later checks read as "nothing to compare".
    if (sync_observer) {
        token = sync_observer->begin_context_transition();
        sync_observer->prepare_for_workspace_activation(workspace);
    }
    AgentVaultState &s = state();
    // Set before the job runs, so the previous workspace's rights and plan are not shown for this
    // one while it loads. context_workspace_id also lets later steps tell whose sync context the
    // state holds.
    s.sync.read_only = workspace.is_shared_scope || !workspace.can_write;
    s.sync.context_workspace_id = workspace.workspace_id;
    s.sync.entitlements = native::WorkspaceEntitlements{};
    s.sync.context_error.clear();

    WorkspacePreloadRequest request;
    request.workspace = workspace;
    request.config = deps.vault_config_for_vault_workspace(workspace);
    request.product_config = vault_product_context_config(request.config);
    request.state_store_path = deps.session_state->state_store_path;
    request.state_store_available = deps.session_state->state_store_open;
    // Tests the flag and the key together, because the next step dereferences the key.
    request.key_material_available = s.key_material_unlocked && s.user_master_key.has_value();
    if (request.key_material_available)
        request.user_master_key = *s.user_master_key;
    request.unlock_method = s.key_material_unlock_method;
    s.sync.context_loading = session_reachable(request.config);
    // Raised only when an unlock will be tried. An open that merely reads settings and the plan
    // does not show the vault as loading.
    s.loading = request.key_material_available;

    const auto sync_current = [this, token, id = workspace.workspace_id] {
        return (token == 0 || !sync_observer || sync_observer->context_is_current(token))
               && state().sync.context_workspace_id == id;
    };
    // The job and the posted result hold a strong reference, so this object outlives both. The
    // context is held weakly, as the job must not keep it alive and QPointer turns null when it is
    // destroyed.
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    // done is copied into the job rather than moved, because the refused-queue branch at the end
    // still has to call it.
    const bool queued = deps.worker_pool->enqueue(
        [self, context, request, activation, selection, worker, workspaces, mutation, token,
         done]() mutable {
            WorkspacePreloadResult result = preload_workspace_in_worker(request);
            post_to_runtime(context, [self, request = std::move(request), result = std::move(result),
                                      activation, selection, worker, workspaces, mutation, token,
                                      done = std::move(done)]() mutable {
                Impl &impl = *self;
                auto &r = impl.deps.runtime;
                AgentVaultState &s = impl.state();
                const vault::VaultWorkspace &opened = request.workspace;
                const vault::VaultWorkspace *current = impl.workspace_by_id(s.selected_workspace_id);
                // Counters alone are not enough: the workspace must also still be listed under the
                // same id and vault, and still be selected. A change in any of these means the
                // keys and the root just read may belong to something no longer shown.
                const bool still_current =
                    activation == *r.workspace_activation_generation
                    && selection == *r.workspace_selection_generation && worker == *r.worker_generation
                    && workspaces == *r.workspaces_generation && current
                    && mutation == *r.action_generation && current->workspace_id == opened.workspace_id
                    && current->vault_id == opened.vault_id
                    && s.selected_workspace_id == opened.workspace_id;
                // A stale result changes no state and sends no broadcast; it only tells the caller
                // false. Keys in it are never stored.
                if (!still_current) {
                    if (done)
                        done(false);
                    return;
                }
                s.loading = false;
                const bool reopened = result.unlock_attempted && result.keys.ok;
                // Tested apart from the check above, since the observer can begin another context
                // change while the workspace stays the same. In that case only the plan part is
                // skipped.
                const bool sync_current =
                    (token == 0 || !impl.sync_observer || impl.sync_observer->context_is_current(token))
                    && s.sync.context_workspace_id == opened.workspace_id;
                if (sync_current) {
                    s.sync.context_loading = false;
                    if (result.entitlements_requested) {
                        if (result.product.ok) {
                            s.sync.entitlements_by_workspace.insert(opened.workspace_id,
                                                                    result.product.entitlements);
                            // A good answer removes the older error and a failure records one, but
                            // a failure leaves the cached plan of this workspace in place. Only
                            // s.sync.entitlements, reset when the open began, stays at its empty
                            // value.
                            s.sync.entitlement_errors_by_workspace.remove(opened.workspace_id);
                            s.sync.entitlements = result.product.entitlements;
                            s.sync.context_error.clear();
                        } else {
                            impl.deps.schedule_auth_rejection_confirmation(result.product.http_status);
                            // The service's own words never reach the window here.
                            const QString message = QStringLiteral("Could not verify Vault Sync availability.");
                            s.sync.entitlement_errors_by_workspace.insert(opened.workspace_id, message);
                            s.sync.context_error = message;
                        }
                    }
                }
                // Applied whether or not the store could be read. If it could not, these hold the
                // defaults from the result struct.
                s.sync.pause_on_empty_scan = result.pause_on_empty_scan;
                s.sync.restore_local_deletes = result.restore_local_deletes;
                s.sync.trash_auto_prune_enabled = result.trash_auto_prune;
                s.sync.trash_retention_days = result.trash_retention_days;
                if (!result.settings_read_error.trimmed().isEmpty())
                    VF_LOG_WARNING("desktop_agent vault_sync settings_preload_failed error={}",
                                   result.settings_read_error);
                if (result.settings_ok) {
                    // The same vault test as in the worker, so a root tied to another vault is
                    // treated as no root and the user is asked to choose a folder.
                    if (result.root && result.root->vault_id == opened.vault_id) {
                        s.sync.root = result.root;
                        s.sync.conditions = result.conditions;
                        s.sync.safety_event = result.safety_event;
                        // The root can add a restriction but not lift one: a writable root in a
                        // shared scope or in a workspace without write rights is still read-only.
                        s.sync.read_only = result.root->read_only || opened.is_shared_scope
                                           || !opened.can_write;
                        s.sync.status_text = sync_status_text(*result.root);
                        s.sync.error = result.root->last_error;
                        const QString root_fp = diagnostic_fingerprint(result.root->sync_root_id, 12);
                        if (!result.conditions_error.trimmed().isEmpty())
                            VF_LOG_WARNING("desktop_agent vault_sync conditions_preload_failed "
                                           "sync_root_fp={} error={}",
                                           root_fp, result.conditions_error);
                        if (!result.safety_error.trimmed().isEmpty())
                            VF_LOG_WARNING("desktop_agent vault_sync safety_preload_failed "
                                           "sync_root_fp={} error={}",
                                           root_fp, result.safety_error);
                    } else {
                        s.sync.root.reset();
                        s.sync.conditions.clear();
                        s.sync.safety_event.reset();
                        s.sync.status_text = QStringLiteral("Choose a local folder to sync this Vault");
                    }
                } else {
                    // On a failed read the old root must go too, or sync could be shown for a
                    // folder whose record was not confirmed.
                    s.sync.root.reset();
                    s.sync.conditions.clear();
                    s.sync.safety_event.reset();
                    s.sync.error = impl.deps.fallback_error(
                        result.settings_error, QStringLiteral("Could not load Vault Sync settings."));
                    s.sync.status_text = s.sync.error;
                }
                if (result.unlock_attempted) {
                    // The keys, the unlocked flag and the scope are set together in this one
                    // callback, since other code tests unlocked and vault_key as a pair.
                    if (result.keys.ok) {
                        s.vault_key = result.keys.root_dir_key;
                        s.user_master_key = result.keys.umk;
                        s.unlocked_key_bytes = result.keys.access_public_key;
                        s.unlocked_key_version = result.keys.access_key_algorithm;
                        s.key_material_unlocked = true;
                        s.vault_intake_key_context = result.keys.intake;
                        s.unlocked = true;
                        // A shared scope opens at its own root, which also confines it. A
                        // workspace that is not shared has no confining scope and keeps the folder
                        // already open, falling back to its root only when none is set.
                        if (opened.is_shared_scope) {
                            s.scope_object_id = vault::vault_workspace_active_root_object_id(opened);
                            s.current_object_id = s.scope_object_id;
                        } else {
                            s.scope_object_id.clear();
                            if (s.current_object_id.trimmed().isEmpty())
                                s.current_object_id = opened.root_object_id;
                        }
                        // Must follow the assignment of vault_key, which is dereferenced here.
                        // Keyed by workspace id, so opening the same workspace again replaces its
                        // entry, and the list refresh can drop entries of workspaces no longer
                        // listed.
                        s.workspace_key_contexts.insert(
                            opened.workspace_id,
                            make_vault_workspace_key_context(opened, *s.vault_key,
                                                             s.vault_intake_key_context));
                        s.unlock_error.clear();
                        s.error.clear();
                    } else {
                        impl.deps.schedule_auth_rejection_confirmation(result.unlock_status);
                        // A 401 gets a fixed sign-in text. Otherwise the request's own error is
                        // preferred, then the unwrapping error, then the general text.
                        s.error = result.unlock_status == 401
                                      ? QStringLiteral("Sign in required")
                                      : impl.deps.fallback_error(
                                            result.unlock_error.trimmed().isEmpty()
                                                ? result.keys.error
                                                : result.unlock_error,
                                            QStringLiteral("Could not unlock this Vault."));
                    }
                }
                const vault::VaultWorkspace copy = opened;
                // Told about a finished open even when no keys came of it; the second argument
                // carries the difference. This comes after the sync fields are set, so the
                // observer finds the new root in the state.
                if (impl.sync_observer)
                    impl.sync_observer->complete_workspace_activation(copy, reopened);
                const QString workspace_fp = diagnostic_fingerprint(copy.workspace_id, 12);
                // Resuming transfers and reloading the view wait for fresh keys. An open without
                // key material, or with a failed unlock, skips both.
                if (reopened) {
                    if (impl.transfer_auto_resume) {
                        VF_LOG_INFO("desktop_agent vault queue_resume_kick reason=workspace-activation "
                                    "workspace_fp={}",
                                    workspace_fp);
                        impl.transfer_auto_resume();
                    }
                    if (impl.workspace_observer)
                        impl.workspace_observer->refresh_active_workspace_after_activation();
                }
                VF_LOG_INFO("desktop_agent vault workspace_preload workspace_fp={} reopened={}",
                            workspace_fp, reopened);
                impl.deps.schedule_snapshot_broadcast();
                // True means the result was applied to the workspace still selected, not that it
                // is unlocked. A failed unlock also ends here, with its text in the state's error.
                if (done)
                    done(true);
            });
        });
    // No job will come back to lower the flags raised above, so it is done here. The sync flag is
    // left alone if the observer has since moved to another context.
    if (!queued) {
        s.loading = false;
        if (sync_current())
            s.sync.context_loading = false;
        s.error = QStringLiteral("IPC worker is unavailable.");
        deps.schedule_snapshot_broadcast();
        if (done)
            done(false);
    }
}

} // namespace vorlen::desktop::agent_detail
