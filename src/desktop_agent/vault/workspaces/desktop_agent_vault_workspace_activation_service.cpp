/*
 * Keeps one workspace active and turns the cached user master key into key contexts for single
 * workspaces. Switching the workspace and locking both pass through clear_active_unlock_state,
 * which raises generation counters before it wipes the open vault, so a load still in flight can
 * find its saved numbers outdated. A key request looks in the context cache first, then loads
 * unlock material through the vault client and checks the workspace list's generation after each
 * call. The methods share one Impl and, through it, the agent's vault state. Opening and bootstrap
 * requests are handed straight to Impl.
 */
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QDateTime>

namespace vorlen::desktop::agent_detail {

QString vault_remembered_password_key(const QString &account_guid)
{
    const QString id = account_guid.trimmed();
    return id.isEmpty() ? QString() : QStringLiteral("pj_idvfz_uzgiaqmrop:%1").arg(id);
}

AgentVaultWorkspaceKeyContext make_vault_workspace_key_context(
    const vault::VaultWorkspace &workspace, const std::array<std::uint8_t, 32> &vault_key,
    const vault::VaultIntakeKeyContext &intake)
{
    AgentVaultWorkspaceKeyContext context;
    context.workspace_id = workspace.workspace_id;
    context.vault_id = workspace.vault_id;
    // An empty scope id stands for a whole vault. The cache test in
    // unlock_workspace_from_cached_key_material builds its expected scope by the same rule, so the
    // two must change together or cached contexts stop matching.
    context.scope_object_id = workspace.is_shared_scope
                                  ? vault::vault_workspace_active_root_object_id(workspace)
                                  : QString();
    context.vault_key = vault_key;
    context.vault_intake_key_context = intake;
    context.shared_scope = workspace.is_shared_scope;
    // Either condition is enough: a writable vault of the user's own gives false, a read-only one
    // gives true, and a shared folder gives true even when it can be written.
    context.restricted = workspace.is_shared_scope || !workspace.can_write;
    context.unlocked_at = QDateTime::currentSecsSinceEpoch();
    return context;
}

// Only the wanted id is trimmed, not the ids in the list. The result points into the state's own
// list, so a caller that goes on to change that list has to copy the workspace first.
const vault::VaultWorkspace *
AgentVaultWorkspaceActivationService::Impl::workspace_by_id(const QString &id) const
{
    const QString wanted = id.trimmed();
    for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
        if (workspace.workspace_id == wanted)
            return &workspace;
    }
    return nullptr;
}

std::unique_ptr<SecureStore>
AgentVaultWorkspaceActivationService::Impl::secure_store(const QString &service) const
{
    return deps.make_secure_store ? deps.make_secure_store(service, deps.secure_store_timeout_ms)
                                  : make_platform_secure_store(service, deps.secure_store_timeout_ms);
}

// Forgets the open vault but not which workspace is selected, and leaves the user master key and
// the cached key contexts alone. A workspace switch therefore keeps other workspaces usable from
// the cache; clear_key_material_state drops those as well.
void AgentVaultWorkspaceActivationService::Impl::clear_active_unlock_state()
{
    AgentVaultState &s = state();
    auto &r = deps.runtime;
    if (s.verification_export_cancel)
        s.verification_export_cancel->store(true);
    // Admin loads remember the action generation they began with, so this step makes
    // end_admin_load turn down the results of those still running.
    ++*r.action_generation;
    r.remembered_unlock_generation->fetch_add(1);
    s.action_busy = false;
    ++*r.activity_refresh_generation;
    ++*r.settings_refresh_generation;
    ++*r.vault_intakes_refresh_generation;
    // Loads still running lose their tokens here together with the busy flag. When one ends later,
    // removing its token finds nothing, and the flag then follows only the loads begun since.
    r.side_refresh_pending->clear();
    s.admin_loading = false;
    ++*r.browser_revision;
    s.vault_key.reset();
    s.vault_intake_key_context = vault::VaultIntakeKeyContext{};
    s.unlocked = false;
    s.browser_loaded = false;
    s.search_active = false;
    s.search_query.clear();
    s.search_previous_object_id.clear();
    s.current_object_id.clear();
    s.scope_object_id.clear();
    s.browser = vault::VaultBrowser{};
    s.intake_sender_note_object_id.clear();
    s.intake_sender_note.clear();
    s.share_links.clear();
}

// Impl derives from enable_shared_from_this, so it has to be owned by a shared_ptr before it can
// hand out further owners of itself.
AgentVaultWorkspaceActivationService::AgentVaultWorkspaceActivationService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentVaultWorkspaceActivationService::~AgentVaultWorkspaceActivationService()
{
    // A retry still pending would reach services that are gone by now.
    ++d->bootstrap_retry_generation;
}

// The observer is kept as a plain pointer and is not owned here. It may be null:
// clear_key_material_state tests it before the call.
void AgentVaultWorkspaceActivationService::set_sync_observer(
    AgentVaultWorkspaceActivationSyncObserver *observer)
{
    d->sync_observer = observer;
}

void AgentVaultWorkspaceActivationService::set_workspace_observer(
    AgentVaultWorkspaceActivationWorkspaceObserver *observer)
{
    d->workspace_observer = observer;
}

void AgentVaultWorkspaceActivationService::set_presentation_refresh_observer(
    AgentVaultWorkspaceActivationPresentationObserver *observer)
{
    d->presentation_observer = observer;
}

void AgentVaultWorkspaceActivationService::set_transfer_auto_resume_callback(
    std::function<void()> callback)
{
    d->transfer_auto_resume = std::move(callback);
}

const vault::VaultWorkspace *AgentVaultWorkspaceActivationService::selected_workspace() const
{
    return d->workspace_by_id(d->deps.runtime.state->selected_workspace_id);
}

const vault::VaultWorkspace *
AgentVaultWorkspaceActivationService::workspace_by_id(const QString &id) const
{
    return d->workspace_by_id(id);
}

// Everything that belongs to the previous workspace is dropped before the new ids are written,
// because clear_active_unlock_state also empties the folder, scope and browser fields that are
// filled in at the end. The reverse order would lose them.
void AgentVaultWorkspaceActivationService::apply_active_workspace(
    const vault::VaultWorkspace *workspace)
{
    // The pointer may point into the list this clears nothing of; copy it before resetting.
    const std::optional<vault::VaultWorkspace> chosen =
        workspace ? std::optional<vault::VaultWorkspace>(*workspace) : std::nullopt;
    AgentVaultState &s = d->state();
    ++*d->deps.runtime.workspace_activation_generation;
    d->clear_active_unlock_state();
    s.overview.reset();
    s.share_links.clear();
    s.activity.clear();
    s.activity_page = 0;
    s.activity_has_previous_page = false;
    s.activity_has_next_page = false;
    s.activity_page_cursors.clear();
    s.activity_next_page_key = 0;
    s.activity_next_page_cursor.clear();
    s.settings.reset();
    s.delete_action_requires_mfa = false;
    s.vault_intakes.clear();
    if (!chosen) {
        s.selected_workspace_id.clear();
        return;
    }
    s.selected_workspace_id = chosen->workspace_id;
    s.current_object_id = vault::vault_workspace_active_root_object_id(*chosen);
    // In a shared folder the starting folder is also the scope, so both ids are equal; in a whole
    // vault the scope stays empty.
    s.scope_object_id = chosen->is_shared_scope ? s.current_object_id : QString();
    s.browser.vault_id = chosen->vault_id;
    s.browser.current_object_id = s.current_object_id;
    s.browser.scope_object_id = s.scope_object_id;
    s.browser.is_shared_scope = chosen->is_shared_scope;
}

void AgentVaultWorkspaceActivationService::schedule_active_workspace_open(
    std::function<void(bool)> done)
{
    d->schedule_open(std::move(done));
}

std::optional<AgentVaultWorkspaceKeyContext>
AgentVaultWorkspaceActivationService::workspace_key_context_for_id(const QString &workspace_id,
                                                                   QString *error)
{
    const vault::VaultWorkspace *listed = d->workspace_by_id(workspace_id);
    if (!listed) {
        if (error)
            *error = QStringLiteral("Sign in to the matching workspace before resuming this transfer.");
        return std::nullopt;
    }
    return unlock_workspace_from_cached_key_material(*listed, error);
}

// The workspace is taken by value because workspace_key_context_for_id passes an element of the
// state's list, and that list may be replaced while the client calls below run. On failure the
// result is empty and the text goes to error, which may be null.
std::optional<AgentVaultWorkspaceKeyContext>
AgentVaultWorkspaceActivationService::unlock_workspace_from_cached_key_material(
    vault::VaultWorkspace workspace, QString *error)
{
    if (error)
        error->clear();
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return std::optional<AgentVaultWorkspaceKeyContext>();
    };
    AgentVaultState &s = d->state();
    if (!s.key_material_unlocked || !s.user_master_key)
        return fail(QStringLiteral("Unlock key material before syncing this Vault."));
    const QString active_root = vault::vault_workspace_active_root_object_id(workspace);
    const QString expected_scope = workspace.is_shared_scope ? active_root : QString();
    // A cached context counts only if vault, scope and sharing all still agree. A workspace that
    // keeps its id but turns from a whole vault into a shared folder misses here and is unlocked
    // again, which replaces the old entry.
    const auto cached = s.workspace_key_contexts.constFind(workspace.workspace_id);
    if (cached != s.workspace_key_contexts.constEnd() && cached->vault_id == workspace.vault_id
        && cached->scope_object_id == expected_scope
        && cached->shared_scope == workspace.is_shared_scope)
        return *cached;

    // Taken before the first client call and compared after each one. The comparison comes ahead
    // of the result's own ok flag, so a list that changed meanwhile is reported as a change and
    // not as a loading error.
    const std::uint64_t generation = *d->deps.runtime.workspaces_generation;
    const std::array<std::uint8_t, 32> umk = *s.user_master_key;
    const QString kind = s.key_material_unlock_method.trimmed().isEmpty()
                             ? QStringLiteral("passphrase")
                             : s.key_material_unlock_method.trimmed();
    const QString changed = QStringLiteral("The Vault workspace changed while key material was loading.");
    vault::VaultClient client(d->deps.vault_config_for_vault_workspace(workspace));
    vault::VaultUnlockedKeys keys;
    // A shared folder needs two loads, the user's unlock material and then the folder's own, and
    // its keys come from both together with the master key. A whole vault needs one load.
    if (workspace.is_shared_scope) {
        const vault::VaultUnlockMaterialResult material = client.unlock_material(kind);
        if (*d->deps.runtime.workspaces_generation != generation)
            return fail(changed);
        if (!material.ok)
            return fail(d->deps.fallback_error(material.error,
                                               QStringLiteral("Could not load Vault unlock material.")));
        const vault::VaultScopeUnlockMaterialResult scope =
            client.unlock_scope(workspace.vault_id, active_root, kind);
        if (*d->deps.runtime.workspaces_generation != generation)
            return fail(changed);
        if (!scope.ok)
            return fail(d->deps.fallback_error(
                scope.error, QStringLiteral("Could not load shared folder key material.")));
        keys = vault::unlock_shared_scope_keys_with_umk(material.material, scope.material, umk);
    } else {
        const vault::VaultUnlockMaterialResult material = client.unlock_vault(workspace.vault_id, kind);
        if (*d->deps.runtime.workspaces_generation != generation)
            return fail(changed);
        if (!material.ok)
            return fail(d->deps.fallback_error(material.error,
                                               QStringLiteral("Could not load Vault key material.")));
        keys = vault::unlock_vault_keys_with_umk(material.material, umk);
    }
    if (*d->deps.runtime.workspaces_generation != generation)
        return fail(changed);
    if (!keys.ok)
        return fail(d->deps.fallback_error(keys.error, QStringLiteral("Could not unlock this Vault.")));
    AgentVaultWorkspaceKeyContext context =
        make_vault_workspace_key_context(workspace, keys.root_dir_key, keys.intake);
    d->state().workspace_key_contexts.insert(workspace.workspace_id, context);
    VF_LOG_INFO("desktop_agent vault background_unlock_ok workspace_fp={} shared_scope={}",
                diagnostic_fingerprint(workspace.workspace_id, 12), workspace.is_shared_scope);
    return context;
}

// Goes further than a workspace switch: it also stops the sync pass and drops the master key, the
// cached contexts and the transfer key cache, so no later request can be answered from cached
// keys. The selected workspace id stays.
void AgentVaultWorkspaceActivationService::clear_key_material_state()
{
    AgentVaultState &s = d->state();
    ++*d->deps.runtime.workspace_activation_generation;
    AgentVaultSyncState &sync = s.sync;
    // The flag is raised before the reset further down lets go of it; after that this state has no
    // way left to signal the pass.
    if (sync.pass_cancel)
        sync.pass_cancel->store(true);
    sync.pass_running = false;
    sync.pass_root_id.clear();
    sync.pass_workspace_id.clear();
    sync.startup_root_ids.clear();
    sync.engine_root_hint.clear();
    sync.progress = AgentVaultSyncProgressState{};
    sync.pass_cancel.reset();
    d->clear_active_unlock_state();
    if (d->presentation_observer)
        d->presentation_observer->clear_active_workspace_refresh();
    d->deps.runtime.transfer_key_cache->clear();
    s.workspace_key_contexts.clear();
    s.key_material_unlocked = false;
    s.key_material_unlock_method.clear();
    s.user_master_key.reset();
    s.unlocked_key_bytes.clear();
    s.unlocked_key_version = 0;
    // Told last, so the observer already finds the keys and the sync state cleared when it runs.
    if (d->sync_observer)
        d->sync_observer->stop_for_lock();
}

// Hands out a reference, so callers both read and set the flag through it. It points into Impl and
// must not be kept beyond this service.
bool &AgentVaultWorkspaceActivationService::remembered_unlock_suppressed()
{
    return d->remembered_unlock_suppressed;
}

void AgentVaultWorkspaceActivationService::request_background_sync_bootstrap(const QString &reason)
{
    d->request_bootstrap(reason);
}

} // namespace vorlen::desktop::agent_detail
