// The administrative side loads of the selected vault: settings, its intakes, the activity log
// and the two-factor check before a deletion. They share the busy flag through load tokens.
#include "desktop_agent/auth/desktop_agent_auth_session_worker.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>
#include <QUrl>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// One sign is enough: the pending flag or either of the two dates. A date made only of blanks
// counts as not set. Loading the settings and preparing a deletion both ask this, so they agree on
// when the two-factor step is no longer needed.
bool settings_being_deleted(const vault::VaultSettings &settings)
{
    return settings.is_pending_delete || !settings.deleting_at.trimmed().isEmpty()
           || !settings.fully_deleted_at.trimmed().isEmpty();
}

// An address from the service is kept only when the agent may open it.
void keep_allowed_url(QString &url, bool allow_local_http, const char *what)
{
    // An empty address is left as it is, without a warning, because there is nothing to refuse.
    if (url.isEmpty() || desktop_url_is_allowed(QUrl(url), allow_local_http))
        return;
    // The log gets a fingerprint of the host and not the address itself.
    VF_LOG_WARNING("desktop_agent vault {}_refused host_fp={}", what,
                   diagnostic_fingerprint(QUrl(url).host(), 12));
    url.clear();
}

// Runs a worker call, turning an exception into a failed result of status 0.
template <typename Result, typename Call>
Result guarded(Call call, const char *unexpected)
{
    // The call runs on a pool thread, so an exception is caught here and travels back as an
    // ordinary result. The runtime side then needs one failure path for refused requests and
    // exceptions alike.
    try {
        return call();
    } catch (const std::exception &error) {
        Result result;
        result.error = QString::fromUtf8(error.what());
        return result;
    } catch (...) {
        Result result;
        result.error = QString::fromLatin1(unexpected);
        return result;
    }
}

} // namespace

// Records what the world looked like when the load began, so that end_admin_load can tell whether
// its answer still applies. Each load begun here must be ended exactly once, also when it fails or
// is never queued; otherwise its token stays pending and admin_loading stays true.
AgentVaultWorkspaceService::Impl::AdminLoad
AgentVaultWorkspaceService::Impl::begin_admin_load(std::uint64_t *sequence)
{
    const WorkspaceReferences &r = deps.runtime;
    AdminLoad load;
    load.worker = *r.worker_generation;
    load.workspaces = *r.workspaces_generation;
    load.mutation = *r.action_generation;
    load.sequence_counter = sequence;
    // The counter belongs to one kind of load, so a newer load of that kind overtakes an older
    // one. If it stands at 4, the first refresh takes 5 and a second takes 6; when the first
    // returns, 5 no longer equals 6 and its result is dropped. Without a counter the number is 0
    // and is not compared.
    load.sequence = sequence ? ++*sequence : 0;
    load.token = ++*r.side_refresh_sequence;
    r.side_refresh_pending->insert(load.token);
    state().admin_loading = true;
    return load;
}

// The token is released before anything is compared, so an outdated load still frees the busy
// flag. With tokens 7 and 8 pending, ending 7 leaves admin_loading true until 8 ends too. The
// return value says whether the result may still be stored.
bool AgentVaultWorkspaceService::Impl::end_admin_load(const AdminLoad &load)
{
    const WorkspaceReferences &r = deps.runtime;
    r.side_refresh_pending->remove(load.token);
    state().admin_loading = !r.side_refresh_pending->isEmpty();
    return *r.worker_generation == load.worker && *r.workspaces_generation == load.workspaces
           && *r.action_generation == load.mutation
           && (!load.sequence_counter || *load.sequence_counter == load.sequence);
}

// Serves a load that was begun but that the pool did not accept. Nobody else will end it, so its
// token is released here; whether it is still current does not matter, as there is no result.
void AgentVaultWorkspaceService::Impl::refuse_admin_queue(AgentIpcReply reply, const QString &id,
                                                          const AdminLoad &load)
{
    end_admin_load(load);
    refuse(std::move(reply), id, &state().admin_error, QStringLiteral("IPC worker is unavailable."));
}

// Takes the reply by reference and moves from it only when it refuses. A null return therefore
// means the request has been answered and the handler just returns, while with a workspace the
// reply is still the handler's to complete.
const vault::VaultWorkspace *
AgentVaultWorkspaceService::Impl::admin_workspace(AgentIpcReply &reply, const QString &id,
                                                  const QString &sign_in_text)
{
    AgentVaultState &s = state();
    if (!signed_in()) {
        refuse(std::move(reply), id, &s.admin_error, sign_in_text);
        return nullptr;
    }
    const vault::VaultWorkspace *selected = selected_workspace();
    if (!selected)
        refuse(std::move(reply), id, &s.admin_error,
               QStringLiteral("Select a Vault workspace first."));
    return selected;
}

// Ends the load first, whatever the outcome, and only then compares the workspace. The generations
// show that nothing was reset in between; the id shows that the result belongs to the workspace
// selected now.
bool AgentVaultWorkspaceService::Impl::admin_load_current(const AdminLoad &load,
                                                          const QString &workspace_id)
{
    if (!end_admin_load(load))
        return false;
    const vault::VaultWorkspace *current = selected_workspace();
    return current && current->workspace_id == workspace_id;
}

// A 401 concerns the whole session, so its text goes to the general error; other statuses go to
// the admin error. A 403, or the 0 left by an exception, ends up there with the access text as
// fallback. The status is passed on for the sign-in check in either case.
void AgentVaultWorkspaceService::Impl::fail_admin_load(AgentIpcReply reply, const QString &id,
                                                       int http_status, const QString &error,
                                                       const QString &signed_out_text,
                                                       const QString &access_text)
{
    AgentVaultState &s = state();
    deps.schedule_auth_rejection_confirmation(http_status);
    if (http_status == 401)
        s.error = deps.fallback_error(error, signed_out_text);
    else
        s.admin_error = deps.fallback_error(error, access_text);
    complete(std::move(reply), id, false);
}

// Works in the three steps the other loads here share: check and copy on the runtime thread, call
// the service on a pool thread, then return to the runtime thread to compare generations and
// store. The worker part must not touch the agent state.
void AgentVaultWorkspaceService::Impl::handle_refresh_settings(const QJsonObject &request,
                                                               AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const vault::VaultWorkspace *selected =
        admin_workspace(reply, id, QStringLiteral("Sign in to load Vault settings."));
    if (!selected)
        return;
    // Copied because the worker and the completion use it after this handler has returned, when
    // the list may have changed.
    const vault::VaultWorkspace workspace = *selected;
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const bool allow_local_http = deps.allow_local_http;
    const AdminLoad load = begin_admin_load(deps.runtime.settings_refresh_generation);

    auto self = shared_from_this();
    // A QPointer turns null when the runtime object is destroyed, so a worker that finishes late
    // does not carry a dangling pointer.
    const QPointer<QObject> context(deps.runtime_context);
    // The job gets its own copy of the reply. The original has to remain usable here, because it
    // answers the request if the pool does not take the job.
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, config, allow_local_http,
                                                   load, id, reply]() mutable {
        vault::VaultSettingsResult result = guarded<vault::VaultSettingsResult>(
            [&] {
                vault::VaultClient client(config);
                return client.settings(workspace.vault_id);
            },
            "Unexpected Vault settings refresh failure.");
        if (result.ok)
            keep_allowed_url(result.settings.branding.logo_url, allow_local_http, "settings_logo_url");
        post_to_runtime(context, [self, workspace, result = std::move(result), load, id,
                                  reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // An outdated load is answered with false and stores neither its result nor an error,
            // so it cannot overwrite what a newer load or another workspace has put there.
            if (!impl.admin_load_current(load, workspace.workspace_id))
                return impl.complete(std::move(reply), id, false);
            if (result.ok) {
                // Both facts are read before the settings are moved into the state, since the
                // result's copy can no longer be relied on afterwards.
                const bool intake_vault = result.settings.is_vault_intake;
                const bool being_deleted = settings_being_deleted(result.settings);
                s.settings = std::move(result.settings);
                impl.deps.reconcile_vault_presentation_from_settings(s);
                ++*impl.deps.runtime.workspace_metadata_revision;
                if (being_deleted)
                    s.delete_action_requires_mfa = false;
                s.admin_error.clear();
                // Dispatched before this reply, so an intake list load already in flight
                // becomes stale and only the one started here is stored.
                if (intake_vault)
                    impl.execute(QStringLiteral("vault.refreshVaultIntakees"), {},
                                 [](const QJsonObject &) {});
                return impl.complete(std::move(reply), id, true);
            }
            // A failed load leaves no settings behind. handle_prepare_delete_action refuses
            // without them, so a deletion cannot be prepared until a later load succeeds.
            s.settings.reset();
            s.delete_action_requires_mfa = false;
            impl.fail_admin_load(std::move(reply), id, result.http_status, result.error,
                                 QStringLiteral("Could not load Vault settings."),
                                 QStringLiteral("Vault settings require owner access."));
        });
    });
    if (!queued)
        refuse_admin_queue(std::move(reply), id, load);
}

void AgentVaultWorkspaceService::Impl::handle_refresh_vault_intakes(const QJsonObject &request,
                                                                    AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const vault::VaultWorkspace *selected =
        admin_workspace(reply, id, QStringLiteral("Sign in to load Vault Intake settings."));
    if (!selected)
        return;
    const vault::VaultWorkspace workspace = *selected;
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const bool allow_local_http = deps.allow_local_http;
    const AdminLoad load = begin_admin_load(deps.runtime.vault_intakes_refresh_generation);

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, config, allow_local_http,
                                                   load, id, reply]() mutable {
        vault::VaultIntakeListResult result = guarded<vault::VaultIntakeListResult>(
            [&] {
                vault::VaultClient client(config);
                return client.list_vault_intakes(workspace.vault_id);
            },
            "Unexpected Vault Intake refresh failure.");
        // Filtered on the pool thread, so an address the agent may not open never reaches the
        // state.
        for (vault::VaultIntakeSummary &summary : result.items)
            keep_allowed_url(summary.public_url, allow_local_http, "vault_intake_public_url");
        post_to_runtime(context, [self, workspace, result = std::move(result), load, id,
                                  reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            if (!impl.admin_load_current(load, workspace.workspace_id))
                return impl.complete(std::move(reply), id, false);
            if (result.ok) {
                // The list is replaced only on success. Unlike the settings, the previous intakes
                // stay in place when a refresh fails.
                s.vault_intakes = std::move(result.items);
                s.admin_error.clear();
                return impl.complete(std::move(reply), id, true);
            }
            impl.fail_admin_load(std::move(reply), id, result.http_status, result.error,
                                 QStringLiteral("Could not load Vault Intake settings."),
                                 QStringLiteral("Vault Intake settings require Vault access."));
        });
    });
    if (!queued)
        refuse_admin_queue(std::move(reply), id, load);
}

// Steps through the log by cursors. The entry of activity_page_cursors at index n is the cursor
// that page n was loaded with, which is what makes going back possible. A direction other than
// next or previous, including none, starts again at page 0.
void AgentVaultWorkspaceService::Impl::handle_refresh_activity(const QJsonObject &request,
                                                               AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    const vault::VaultWorkspace *selected =
        admin_workspace(reply, id, QStringLiteral("Sign in to load Vault activity."));
    if (!selected)
        return;
    const QString direction =
        ipc::request_params(request).value(QStringLiteral("direction")).toString().trimmed().toLower();
    int page = 0;
    std::pair<qint64, QString> cursor{0, QString()};
    bool reset = true;
    if (direction == QLatin1String("next")) {
        // With no further page the request is answered with false before a load begins; the page
        // shown and the error text stay as they are.
        if (!s.activity_has_next_page)
            return complete(std::move(reply), id, false);
        page = s.activity_page + 1;
        cursor = {s.activity_next_page_key, s.activity_next_page_cursor};
        reset = false;
    } else if (direction == QLatin1String("previous")) {
        if (s.activity_page < 1 || s.activity_page_cursors.empty())
            return complete(std::move(reply), id, false);
        page = s.activity_page - 1;
        reset = false;
        // On page 2 the list holds the cursors of pages 0, 1 and 2. Going back gives page 1, the
        // size 3 is at least 2, and the entry at index 1 is used. If the list is too short, the
        // cursor keeps its starting value.
        if (s.activity_page_cursors.size() >= static_cast<std::size_t>(s.activity_page))
            cursor = s.activity_page_cursors[static_cast<std::size_t>(page)];
    }
    const vault::VaultWorkspace workspace = *selected;
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    // The key is copied here because the worker may not read the state. For a locked vault has_key
    // is false; the placeholder key is then not used and events keep the names they came with.
    const bool has_key = s.vault_key.has_value();
    const vault::Key32 key = has_key ? *s.vault_key : vault::Key32{};
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const QString current_folder = s.current_object_id;
    const AdminLoad load = begin_admin_load(deps.runtime.activity_refresh_generation);

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, config, has_key, key,
                                                   intake, current_folder, page, cursor, reset, load,
                                                   id, reply]() mutable {
        vault::VaultActivityResult result = guarded<vault::VaultActivityResult>(
            [&] {
                vault::VaultClient client(config);
                vault::VaultActivityRequest page_request;
                page_request.limit = 25;
                page_request.before_event_at = cursor.first;
                page_request.before_guid = cursor.second;
                return client.activity(workspace.vault_id, page_request);
            },
            "Unexpected Vault activity refresh failure.");
        if (result.ok && has_key) {
            for (vault::VaultActivityItem &event : result.items) {
                if (!event.has_encrypted_metadata)
                    continue;
                // The parent folder is one of the inputs for opening the metadata. An event that
                // names none is tried with the folder that was open when the load began.
                const QString parent = event.target_parent_object_id.isEmpty()
                                           ? current_folder
                                           : event.target_parent_object_id;
                // The kind is needed for opening as well. It is taken from the object, then from
                // the target, and is file if both are blank.
                QString kind = event.object_kind.trimmed();
                if (kind.isEmpty())
                    kind = event.target_kind.trimmed();
                if (kind.isEmpty())
                    kind = QStringLiteral("file");
                const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
                    key, event.encrypted_metadata, workspace.vault_id, parent, kind, intake,
                    vault::VaultObjectUuid{event.target_object_id});
                event.metadata_decrypted = opened.ok;
                const QString name =
                    opened.ok ? opened.metadata.value(QStringLiteral("name")).toVariant().toString().trimmed()
                              : QString();
                // A name that could not be opened, or is blank, does not replace the one the event
                // already has.
                if (!name.isEmpty())
                    event.display_target_name = name;
            }
        }
        post_to_runtime(context, [self, workspace, result = std::move(result), page, cursor, reset,
                                  load, id, reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            if (!impl.admin_load_current(load, workspace.workspace_id))
                return impl.complete(std::move(reply), id, false);
            if (result.ok) {
                s.activity = std::move(result.items);
                if (reset)
                    s.activity_page_cursors.clear();
                const auto index = static_cast<std::size_t>(page);
                // Moving from page 0 to page 1 finds one entry, so the new cursor is appended and
                // the list grows to two. Going back to page 0 rewrites entry 0 and keeps entry 1.
                // After a reset the list is empty and page 0 is appended.
                if (s.activity_page_cursors.size() > index) {
                    s.activity_page_cursors[index] = cursor;
                } else {
                    s.activity_page_cursors.resize(index, {0, QString()});
                    s.activity_page_cursors.push_back(cursor);
                }
                s.activity_page = page < 1 ? 0 : page;
                s.activity_has_previous_page = page > 0;
                // The service's word that there is more is not enough: without a positive time and
                // a non-blank id there would be nothing to ask the next page with, so the log then
                // counts as ended.
                s.activity_has_next_page = result.has_more && result.next_before_event_at > 0
                                           && !result.next_before_guid.trimmed().isEmpty();
                s.activity_next_page_key = s.activity_has_next_page ? result.next_before_event_at : 0;
                s.activity_next_page_cursor =
                    s.activity_has_next_page ? result.next_before_guid : QString();
                s.admin_error.clear();
                return impl.complete(std::move(reply), id, true);
            }
            impl.fail_admin_load(std::move(reply), id, result.http_status, result.error,
                                 QStringLiteral("Could not load Vault activity."),
                                 QStringLiteral("Vault activity requires admin access."));
        });
    });
    if (!queued)
        refuse_admin_queue(std::move(reply), id, load);
}

// Finds out whether deleting the selected vault needs a two-factor code and leaves the answer in
// delete_action_requires_mfa; it deletes nothing itself. The settings must have been loaded
// before, because they tell whether a deletion is already under way. In that case it succeeds at
// once without asking the service.
void AgentVaultWorkspaceService::Impl::handle_prepare_delete_action(const QJsonObject &request,
                                                                    AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    const vault::VaultWorkspace *selected =
        admin_workspace(reply, id, QStringLiteral("Sign in before deleting a Vault."));
    if (!selected)
        return;
    if (!s.settings)
        return refuse(std::move(reply), id, &s.admin_error,
                      QStringLiteral("Load Vault settings before deleting this Vault."));
    if (settings_being_deleted(*s.settings)) {
        s.delete_action_requires_mfa = false;
        s.admin_error.clear();
        return complete(std::move(reply), id, true);
    }
    const vault::VaultClientConfig account = deps.vault_config();
    AgentMfaStatusRequest status_request;
    status_request.api_base_url = account.api_base_url;
    status_request.session_cookie = deps.session_cookie().trimmed();
    status_request.allow_local_http = account.allow_local_http;
    const QString workspace_id = selected->workspace_id;
    // No sequence counter here, so a second request does not outdate the first. The three
    // generations are still compared, and the completion checks cookie, workspace and settings
    // itself.
    const AdminLoad load = begin_admin_load(nullptr);
    s.admin_error.clear();

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, status_request, workspace_id, load,
                                                   id, reply]() mutable {
        const AgentMfaStatusResult result = AgentAuthWorkerService::fetch_mfa_status(status_request);
        post_to_runtime(context, [self, cookie = status_request.session_cookie, result, workspace_id,
                                  load, id, reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            // The load is ended on the left of the or, so its token is released even when the
            // cookie differs. A changed cookie means the answer was fetched for another session
            // and says nothing about this one.
            if (!impl.end_admin_load(load) || impl.deps.session_cookie().trimmed() != cookie)
                return impl.complete(std::move(reply), id, false);
            const vault::VaultWorkspace *current = impl.selected_workspace();
            if (!current || current->workspace_id != workspace_id || !s.settings)
                return impl.refuse(std::move(reply), id, &s.admin_error,
                                   QStringLiteral("Vault workspace changed while preparing deletion."));
            // Asked again because a settings refresh may have finished while the status call ran.
            // If it shows a deletion under way, that outweighs the two-factor answer.
            if (settings_being_deleted(*s.settings)) {
                s.delete_action_requires_mfa = false;
                s.admin_error.clear();
                return impl.complete(std::move(reply), id, true);
            }
            if (result.ok) {
                s.delete_action_requires_mfa = result.totp_enabled;
                s.admin_error.clear();
                return impl.complete(std::move(reply), id, true);
            }
            impl.deps.schedule_auth_rejection_confirmation(result.http_status);
            // The status call may carry the service's own words; only our texts are shown.
            s.admin_error = result.http_status == 401
                                ? QStringLiteral("Sign in required")
                                : QStringLiteral("Could not load two-factor authentication status.");
            impl.complete(std::move(reply), id, false);
        });
    });
    if (!queued)
        refuse_admin_queue(std::move(reply), id, load);
}

} // namespace vorlen::desktop::agent_detail
