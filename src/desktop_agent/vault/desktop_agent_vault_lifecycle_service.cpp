/*
 * Unlocks and locks the user's key material and the selected vault. An unlock is admitted by
 * copying what the worker needs, with the counters of that moment, into a job; the worker fetches
 * material, opens the keys, may save the password and loads entitlements. The outcome reaches the
 * shared state only if the counters still match. A lock clears the keys at once and then removes
 * the remembered password on the pool. One mutex serialises both paths' use of the secure store,
 * and a counter read under it decides whether an unlock may still save.
 */
#include "desktop_agent/vault/desktop_agent_vault_lifecycle_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/session/workspace_product_context_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// A copy of all the vault data the worker needs, so that unlock_in_worker does not have to read
// AgentVaultState from another thread. The shared counter and mutex are the exceptions: they are
// meant to be seen live.
struct UnlockJob
{
    QString request_id;
    QString secret;
    vault::VaultSecretKind kind = vault::VaultSecretKind::passphrase;
    QString kind_value;
    bool remember = false;
    QString remembered_key;
    // Empty when no listed workspace was selected at admission; the unlock then stops after the
    // user's own key material.
    std::optional<vault::VaultWorkspace> workspace;
    vault::VaultClientConfig personal_config;
    std::optional<vault::VaultClientConfig> workspace_config;
    WorkspaceProductContextClientConfig product_config;
    QString active_root;
    // These are the counter values at admission. apply_unlock compares them with the live ones to
    // tell whether the result is still wanted.
    std::uint64_t worker_generation = 0;
    std::uint64_t workspaces_generation = 0;
    std::uint64_t mutation_generation = 0;
    std::uint64_t clear_generation = 0;
    std::uint64_t lock_generation = 0;
    // Zero means that the unlock began no sync context transition, and sync_current accepts it as
    // current.
    std::uint64_t sync_generation = 0;
    // The live counter behind clear_generation. The worker reads it just before saving the
    // password, hence the atomic.
    std::shared_ptr<std::atomic<std::uint64_t>> clear_counter;
    std::shared_ptr<std::mutex> secure_store_mutex;
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
};

// Filled in stages: account material, user keys, password save, vault keys, entitlements. A failed
// stage leaves the later ones at their defaults, except that a failed password save does not stop
// the unlock. The attempted flags tell a stage that was skipped from one that failed.
struct VaultUnlockWorkerResult
{
    vault::VaultUnlockMaterialResult material;
    vault::VaultUnlockedUserMaterial user;
    bool password_save_attempted = false;
    bool password_saved = false;
    QString password_error;
    bool vault_unlock_attempted = false;
    int vault_unlock_status = 0;
    QString vault_unlock_error;
    vault::VaultUnlockedKeys keys;
    bool entitlements_attempted = false;
    WorkspaceProductContextResult product;
};

// A factory, when set, replaces the platform store. Callers must test the result for null.
std::unique_ptr<SecureStore> open_store(const AgentVaultSecureStoreFactory &factory,
                                        const QString &service, int timeout_ms)
{
    return factory ? factory(service, timeout_ms) : make_platform_secure_store(service, timeout_ms);
}

// Each stage catches its own exceptions, so a throw in a later one keeps what the earlier ones
// obtained. The result can therefore hold opened user keys together with an error for the selected
// vault.
VaultUnlockWorkerResult unlock_in_worker(const UnlockJob &job, const AgentVaultSecureStoreFactory &factory)
{
    VaultUnlockWorkerResult result;
    try {
        vault::VaultClient client(job.personal_config);
        result.material = client.unlock_material(job.kind_value);
    } catch (const std::exception &error) {
        result.material = {};
        result.material.error = QString::fromUtf8(error.what());
    } catch (...) {
        result.material = {};
        result.material.error = QStringLiteral("Unexpected Vault unlock failure.");
    }
    if (!result.material.ok)
        return result;
    try {
        // The secret is needed for keys only here. The selected vault is opened further down with
        // the resulting umk.
        result.user = vault::unlock_user_key_material(result.material.material, job.secret, job.kind);
    } catch (const std::exception &error) {
        result.user = {};
        result.user.error = QString::fromUtf8(error.what());
    } catch (...) {
        result.user = {};
        result.user.error = QStringLiteral("Could not unlock Vault key material.");
    }
    if (!result.user.ok)
        return result;
    // Only a passphrase is stored; with another kind of secret the remember wish has no effect.
    // The step comes after the user keys have opened, so a mistyped password is not saved.
    if (job.remember && job.kind == vault::VaultSecretKind::passphrase) {
        // The lock spans both the counter check and the write. handle_lock removes the stored
        // password under the same mutex, so its removal runs wholly before or wholly after this
        // block and cannot fall between the two.
        std::lock_guard<std::mutex> lock(*job.secure_store_mutex);
        // A lock or a sign-out since admission forbids the write.
        if (job.clear_counter->load() == job.clear_generation) {
            result.password_save_attempted = true;
            try {
                // An empty key gives the store nothing to file the password under, so it is
                // handled like an unavailable store and ends in the same message.
                std::unique_ptr<SecureStore> store =
                    job.remembered_key.isEmpty()
                        ? nullptr
                        : open_store(factory, job.secure_store_service, job.secure_store_timeout_ms);
                if (!store) {
                    result.password_error = QStringLiteral("Secure storage is not available for this account.");
                } else {
                    result.password_saved =
                        store->write_text(job.remembered_key, job.secret, &result.password_error);
                    if (result.password_saved)
                        agent_test_crash_point("vault.remembered_password.saved");
                }
            } catch (const std::exception &error) {
                result.password_saved = false;
                result.password_error = QString::fromUtf8(error.what());
            } catch (...) {
                result.password_saved = false;
                result.password_error = QStringLiteral("Could not save the Vault password.");
            }
        }
    }
    // With no workspace selected the work is complete here, and the user keys alone are a valid
    // outcome.
    if (!job.workspace || !job.workspace_config)
        return result;
    try {
        result.vault_unlock_attempted = true;
        const vault::VaultWorkspace &workspace = *job.workspace;
        vault::VaultClient client(*job.workspace_config);
        // A shared scope needs two answers, the user's unlock material under this workspace's
        // config and the scope's own for the active root; a failure of either ends the stage with
        // its status and text. Other workspaces need the one request for the vault.
        if (workspace.is_shared_scope) {
            const vault::VaultUnlockMaterialResult material = client.unlock_material(job.kind_value);
            if (!material.ok) {
                result.vault_unlock_status = material.http_status;
                result.vault_unlock_error = material.error;
                return result;
            }
            const vault::VaultScopeUnlockMaterialResult scope =
                client.unlock_scope(workspace.vault_id, job.active_root, job.kind_value);
            if (!scope.ok) {
                result.vault_unlock_status = scope.http_status;
                result.vault_unlock_error = scope.error;
                return result;
            }
            result.keys = vault::unlock_shared_scope_keys_with_umk(material.material, scope.material,
                                                                   result.user.umk);
        } else {
            const vault::VaultUnlockMaterialResult material =
                client.unlock_vault(workspace.vault_id, job.kind_value);
            if (!material.ok) {
                result.vault_unlock_status = material.http_status;
                result.vault_unlock_error = material.error;
                return result;
            }
            result.keys = vault::unlock_vault_keys_with_umk(material.material, result.user.umk);
        }
        // The keys can fail to open without an exception. In that case vault_unlock_error stays
        // empty and the reason is in keys.error, which apply_unlock falls back to.
        if (result.keys.ok) {
            // Set before the request, so that a throw from it still counts as an attempt. The keys
            // opened above are kept, and the vault can open without its entitlements.
            result.entitlements_attempted = true;
            WorkspaceProductContextClient product(job.product_config);
            // A blank team id selects the user's own entitlements, otherwise those of the team.
            result.product = workspace.team_id.trimmed().isEmpty()
                                 ? product.load_user_entitlements()
                                 : product.load_team_entitlements(workspace.team_id.trimmed());
        }
    } catch (const std::exception &error) {
        result.vault_unlock_error = QString::fromUtf8(error.what());
    } catch (...) {
        result.vault_unlock_error = QStringLiteral("Unexpected active Vault unlock failure.");
    }
    return result;
}

} // namespace

// Queued jobs hold a shared reference to this object. Its two counters add to those in
// deps.runtime and are used on the runtime side only; the worker sees just the copies in its job.
struct AgentVaultLifecycleService::Impl : std::enable_shared_from_this<AgentVaultLifecycleService::Impl>
{
    Dependencies deps;
    // A lock, and the newest admitted unlock: an unlock result is stale after either moved.
    // A selection meanwhile leaves the key material to apply; the workspace check then says
    // the workspace changed.
    std::uint64_t lock_generation = 0;
    // Holds the action number given to the newest unlock. Comparing with this instead of the live
    // action_generation lets another kind of action raise that counter without making the unlock
    // stale.
    std::uint64_t latest_unlock = 0;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }

    // Broadcasts the state as it is now and answers with the same snapshot, so flags and error
    // texts must be final before the call.
    void complete(AgentIpcReply reply, const QString &id, bool ok)
    {
        const QJsonObject snapshot = deps.broadcast_snapshot();
        if (reply)
            reply(deps.make_snapshot_response(id, ok, snapshot));
    }
    // Answers with `text` and leaves the state alone: another action runs, or a newer one or a
    // reset owns the state now.
    void turn_down(AgentIpcReply reply, const QString &id, const QString &text)
    {
        const QJsonObject snapshot = deps.broadcast_snapshot();
        if (reply)
            reply(with_answer_text(deps.make_snapshot_response(id, false, snapshot), text));
    }

    // The pointer is valid only while the workspaces list is unchanged; a job takes a copy.
    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const
    {
        const QString wanted = deps.runtime.state->selected_workspace_id.trimmed();
        for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
            if (workspace.workspace_id == wanted)
                return &workspace;
        }
        return nullptr;
    }

    // A missing callback, like a zero generation, counts as current, so an unlock works without
    // sync being wired up.
    [[nodiscard]] bool sync_current(std::uint64_t generation) const
    {
        return generation == 0 || !deps.sync_context_is_current
               || deps.sync_context_is_current(generation);
    }

    // Sends a follow-up request with an id of its own and throws its answer away. The caller
    // learns nothing about success from here.
    void execute(const QString &method, const QJsonObject &params)
    {
        QJsonObject request{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                            {QStringLiteral("method"), method}};
        if (!params.isEmpty())
            request.insert(QStringLiteral("params"), params);
        deps.runtime_context->execute(request, [](QJsonObject) {});
    }

    void handle_unlock(const QJsonObject &request, AgentIpcReply reply);
    void apply_unlock(const UnlockJob &job, VaultUnlockWorkerResult result, AgentIpcReply reply);
    void handle_lock(const QJsonObject &request, AgentIpcReply reply);
};

const QList<QString> &AgentVaultLifecycleService::ipc_methods()
{
    static const QList<QString> methods{QStringLiteral("vault.unlock"), QStringLiteral("vault.lock")};
    return methods;
}

AgentVaultLifecycleService::AgentVaultLifecycleService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentVaultLifecycleService::~AgentVaultLifecycleService() = default;

void AgentVaultLifecycleService::handle_ipc(QJsonObject request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    if (method == QLatin1String("vault.unlock"))
        return d->handle_unlock(request, std::move(reply));
    if (method == QLatin1String("vault.lock"))
        return d->handle_lock(request, std::move(reply));
    d->state().error = QStringLiteral("Unsupported Vault lifecycle request.");
    d->complete(std::move(reply), ipc::request_id(request), false);
}

// Admission changes counters and flags only after the session, the secret and the busy flag have
// been checked, so a refused request does not disturb an earlier unlock. Refusals over the session
// or the secret go to unlock_error, not to the general error.
void AgentVaultLifecycleService::Impl::handle_unlock(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    if (s.action_busy)
        return turn_down(std::move(reply), id, vault_action_busy_text());
    if (!deps.session_cookie || deps.session_cookie().trimmed().isEmpty()) {
        s.unlock_error = QStringLiteral("Sign in before unlocking Vault key material.");
        return complete(std::move(reply), id, false);
    }
    const QJsonObject params = ipc::request_params(request);
    UnlockJob job;
    job.request_id = id;
    // The secret is not trimmed, so blanks count as part of it and only a completely empty one is
    // refused.
    job.secret = params.value(QStringLiteral("secret")).toString();
    if (job.secret.isEmpty()) {
        s.unlock_error = QStringLiteral("Enter your Vault password or recovery phrase.");
        return complete(std::move(reply), id, false);
    }
    job.kind = vault::vault_secret_kind_from_string(params.value(QStringLiteral("method")).toString());
    job.kind_value = vault::vault_secret_kind_to_api_value(job.kind);
    job.remember = params.value(QStringLiteral("remember_password")).toBool(false);
    if (const vault::VaultWorkspace *selected = selected_workspace()) {
        job.workspace = *selected;
        job.active_root = vault::vault_workspace_active_root_object_id(*selected);
    }
    job.personal_config = deps.vault_config();
    if (job.workspace) {
        job.workspace_config = deps.vault_config_for_vault_workspace(*job.workspace);
        job.product_config = vault_product_context_config(*job.workspace_config);
    }
    job.remembered_key = vault_remembered_password_key(deps.active_global_account_guid());
    auto &r = deps.runtime;
    job.worker_generation = *r.worker_generation;
    job.workspaces_generation = *r.workspaces_generation;
    // With action_generation at 4 the job gets 5 and latest_unlock becomes 5. Another action
    // raising the counter to 6 leaves this result acceptable; a second unlock would get 7 and set
    // latest_unlock to 7, and this result would then be turned down.
    job.mutation_generation = ++*r.action_generation;
    job.lock_generation = lock_generation;
    latest_unlock = job.mutation_generation;
    job.clear_counter = r.remembered_unlock_generation;
    // Read at admission and not in the worker, so that a change made while the job still waits in
    // the queue is noticed too.
    job.clear_generation = job.clear_counter->load();
    job.secure_store_mutex = r.remembered_unlock_mutex;
    job.secure_store_service = deps.secure_store_service;
    job.secure_store_timeout_ms = deps.secure_store_timeout_ms;
    if (job.workspace && deps.begin_sync_context_transition)
        job.sync_generation = deps.begin_sync_context_transition();
    // The sync context is marked as belonging to this workspace, and its entitlements are reset
    // until the worker has asked for new ones. apply_unlock compares the id written here before it
    // touches the context again.
    if (job.workspace) {
        s.sync.context_workspace_id = job.workspace->workspace_id;
        s.sync.entitlements = native::WorkspaceEntitlements{};
        s.sync.context_error.clear();
        s.sync.context_loading = true;
    }
    s.action_busy = true;
    s.loading = job.workspace.has_value();
    s.unlock_error.clear();
    s.error.clear();

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    // Both the job and the reply are copied into the lambda, because the branch for a refused
    // enqueue still reads them.
    const bool queued = deps.worker_pool->enqueue([self, context, job, reply]() mutable {
        VaultUnlockWorkerResult result = unlock_in_worker(job, self->deps.make_secure_store);
        // The secret stays in the job only as long as the job lives.
        job.secret.fill(QChar(0));
        job.secret.clear();
        post_to_runtime(context, [self, job = std::move(job), result = std::move(result),
                                  reply = std::move(reply)]() mutable {
            self->apply_unlock(job, std::move(result), std::move(reply));
        });
    });
    // Takes back what admission set, since no continuation will. The sync context is touched only
    // if it still belongs to this job, as another transition may own it.
    if (!queued) {
        s.loading = false;
        s.action_busy = false;
        if (job.workspace && sync_current(job.sync_generation)
            && s.sync.context_workspace_id == job.workspace->workspace_id)
            s.sync.context_loading = false;
        s.error = QStringLiteral("IPC worker is unavailable.");
        complete(std::move(reply), id, false);
    }
}

// Settles an unlock on the runtime thread in a fixed order: staleness, account material, user
// keys, selected vault, password note. Each early return has cleared the flags that belong to this
// unlock before it answers.
void AgentVaultLifecycleService::Impl::apply_unlock(const UnlockJob &job, VaultUnlockWorkerResult result,
                                                    AgentIpcReply reply)
{
    AgentVaultState &s = state();
    auto &r = deps.runtime;
    const QString &id = job.request_id;
    // True while the sync context is still the one this unlock set up; without that its loading
    // mark belongs to someone else.
    const bool context_here = job.workspace && sync_current(job.sync_generation)
                              && s.sync.context_workspace_id == job.workspace->workspace_id;
    if (*r.worker_generation != job.worker_generation
        || *r.workspaces_generation != job.workspaces_generation
        || lock_generation != job.lock_generation || latest_unlock != job.mutation_generation) {
        // If the action number has moved on, the loading and busy flags belong to the newer action
        // and have to stay set.
        if (*r.action_generation == job.mutation_generation) {
            s.loading = false;
            s.action_busy = false;
        }
        if (context_here)
            s.sync.context_loading = false;
        return turn_down(std::move(reply), id, QStringLiteral("Vault workspace changed while unlocking."));
    }
    s.loading = false;
    s.action_busy = false;
    if (context_here && s.selected_workspace_id == job.workspace->workspace_id)
        s.sync.context_loading = false;
    // Failed account material is written to both error texts. A 401 gets the sign-in wording
    // instead of the service's message.
    if (!result.material.ok) {
        deps.schedule_auth_rejection_confirmation(result.material.http_status);
        const QString message =
            result.material.http_status == 401
                ? QStringLiteral("Sign in required")
                : deps.fallback_error(result.material.error,
                                      QStringLiteral("Could not load Vault unlock material."));
        s.error = message;
        s.unlock_error = message;
        return complete(std::move(reply), id, false);
    }
    // No request failed at this point, so there is no status to pass on, and the text goes to
    // unlock_error alone.
    if (!result.user.ok) {
        s.unlock_error = deps.fallback_error(result.user.error,
                                             QStringLiteral("Could not unlock Vault key material."));
        return complete(std::move(reply), id, false);
    }
    // The user's key material is stored before the workspace is checked, so it stays available
    // even if the selected vault does not open. key_material_unlocked stands for this level;
    // unlocked, set further down, stands for the selected vault.
    s.user_master_key = result.user.umk;
    s.unlocked_key_bytes = result.user.access_public_key;
    s.unlocked_key_version = result.user.access_key_algorithm;
    s.key_material_unlock_method = job.kind_value;
    s.key_material_unlocked = true;
    s.unlock_error.clear();
    *deps.remembered_unlock_suppressed = false;
    bool opened = false;
    if (job.workspace) {
        const vault::VaultWorkspace &workspace = *job.workspace;
        // The selection is read again because it can have changed while the counters checked above
        // stayed the same. The vault id is compared as well, so the keys are not stored for a
        // workspace whose vault was replaced.
        const vault::VaultWorkspace *current = selected_workspace();
        if (!current || current->workspace_id != workspace.workspace_id
            || current->vault_id != workspace.vault_id) {
            s.error = QStringLiteral("Vault workspace changed while unlocking.");
        } else if (result.keys.ok) {
            s.vault_key = result.keys.root_dir_key;
            s.user_master_key = result.keys.umk;
            s.unlocked_key_bytes = result.keys.access_public_key;
            s.unlocked_key_version = result.keys.access_key_algorithm;
            s.vault_intake_key_context = result.keys.intake;
            s.unlocked = true;
            // A shared workspace opens at the root recorded at admission, which also becomes its
            // scope. Any other has no scope and keeps the folder that was open, using the
            // workspace root only when there is none.
            if (workspace.is_shared_scope) {
                s.scope_object_id = job.active_root;
                s.current_object_id = s.scope_object_id;
            } else {
                s.scope_object_id.clear();
                if (s.current_object_id.trimmed().isEmpty())
                    s.current_object_id = workspace.root_object_id;
            }
            // The context is built from vault_key and the intake context, so both have to be set
            // before this.
            s.workspace_key_contexts.insert(
                workspace.workspace_id,
                make_vault_workspace_key_context(workspace, *s.vault_key, s.vault_intake_key_context));
            s.error.clear();
            // If the sync context or the selection has moved on, the entitlement answer is
            // dropped, but the vault still counts as opened.
            if (result.entitlements_attempted && sync_current(job.sync_generation)
                && s.sync.context_workspace_id == workspace.workspace_id
                && s.selected_workspace_id == workspace.workspace_id) {
                // A success also clears the error remembered for this workspace. A failure records
                // one without removing entitlements stored for the workspace earlier.
                if (result.product.ok) {
                    s.sync.entitlements_by_workspace.insert(workspace.workspace_id,
                                                            result.product.entitlements);
                    s.sync.entitlement_errors_by_workspace.remove(workspace.workspace_id);
                    s.sync.entitlements = result.product.entitlements;
                    s.sync.context_error.clear();
                } else {
                    deps.schedule_auth_rejection_confirmation(result.product.http_status);
                    // The service's own words never reach the window here.
                    const QString message = QStringLiteral("Could not verify Vault Sync availability.");
                    s.sync.entitlement_errors_by_workspace.insert(workspace.workspace_id, message);
                    s.sync.context_error = message;
                }
            }
            opened = true;
        } else {
            deps.schedule_auth_rejection_confirmation(result.vault_unlock_status);
            // The request's error comes first. It is blank when the material arrived but the keys
            // did not open, and the key error explains the failure then.
            const QString source = result.vault_unlock_error.trimmed().isEmpty()
                                       ? result.keys.error
                                       : result.vault_unlock_error;
            s.error = result.vault_unlock_status == 401
                          ? QStringLiteral("Sign in required")
                          : deps.fallback_error(source, QStringLiteral("Could not unlock this Vault."));
        }
    }
    // The note about the password must not cover up a more important message: when a workspace was
    // selected but did not open, the error already set for it stays.
    if (result.password_save_attempted && !result.password_saved
        && (!job.workspace || opened || s.error.isEmpty()))
        s.error = deps.fallback_error(result.password_error,
                                      QStringLiteral("Vault was unlocked, but the password could not be saved."));
    // The browse needs the key, folder and scope set above, so it comes after all of them. The
    // answers to both requests are discarded; the unlock request gets its own below.
    if (opened) {
        execute(QStringLiteral("vault.browse"),
                QJsonObject{{QStringLiteral("object_id"), s.current_object_id},
                            {QStringLiteral("scope_object_id"), s.scope_object_id},
                            {QStringLiteral("fallback_to_root"), false}});
        execute(QStringLiteral("vault.refreshShareLinks"), QJsonObject());
    }
    VF_LOG_INFO("desktop_agent vault key_material_unlock_ok active_workspace_fp={} active_opened={}",
                job.workspace ? diagnostic_fingerprint(job.workspace->workspace_id, 12)
                              : QStringLiteral("none"),
                opened);
    // The answer is true once the user's key material is open. If the selected vault did not open,
    // the caller finds the reason in the error text of the snapshot, not in this flag.
    complete(std::move(reply), id, true);
    // Nothing else starts the stored roots when the bootstrap of the session ended before the
    // user gave the secret.
    if (deps.request_sync_bootstrap)
        deps.request_sync_bootstrap(QStringLiteral("unlock"));
}

// The keys go at once, without a busy check, so a lock gets through while another action runs.
// Only the removal of the stored password is left to the pool, and the answer waits for it. An
// answer of false therefore does not mean that the vault is still open.
void AgentVaultLifecycleService::Impl::handle_lock(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    const QString key = vault_remembered_password_key(deps.active_global_account_guid());
    // An unlock that is still running carries the old number, so its late result is turned down
    // and cannot put the keys back.
    ++lock_generation;
    // The suppression flag set after this stays true until an unlock succeeds in opening the
    // user's key material.
    deps.clear_key_material_state();
    *deps.remembered_unlock_suppressed = true;
    if (deps.stop_sync_for_lock)
        deps.stop_sync_for_lock();
    s.loading = false;
    s.unlock_error.clear();
    s.error.clear();
    // Without a key there is no stored password to remove, so the lock is complete and is answered
    // without the pool.
    if (key.isEmpty()) {
        VF_LOG_INFO("desktop_agent vault locked");
        return complete(std::move(reply), id, true);
    }
    auto &r = deps.runtime;
    // Read after the clearing, so any change it makes to the counters is already included. A lock
    // takes no action number of its own; it keeps the current one and goes stale as soon as a
    // newer action raises it.
    const std::uint64_t worker = *r.worker_generation;
    const std::uint64_t mutation = *r.action_generation;
    s.action_busy = true;
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const std::shared_ptr<std::mutex> mutex = r.remembered_unlock_mutex;
    const QString service = deps.secure_store_service;
    const int timeout_ms = deps.secure_store_timeout_ms;
    const bool queued = deps.worker_pool->enqueue([self, context, mutex, service, timeout_ms, key,
                                                   worker, mutation, id, reply]() mutable {
        bool removed = false;
        QString error;
        {
            // The mutex is held for the store access alone and released before the result is
            // posted. It keeps the removal apart from a password save in unlock_in_worker.
            std::lock_guard<std::mutex> lock(*mutex);
            try {
                std::unique_ptr<SecureStore> store =
                    open_store(self->deps.make_secure_store, service, timeout_ms);
                if (!store)
                    error = QStringLiteral("Secure storage is not available for this account.");
                else
                    removed = store->remove(key, &error);
            } catch (const std::exception &failure) {
                removed = false;
                error = QString::fromUtf8(failure.what());
            } catch (...) {
                removed = false;
                error = QStringLiteral("Could not remove the remembered Vault password.");
            }
        }
        post_to_runtime(context, [self, removed, error, worker, mutation, id,
                                  reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            auto &r = impl.deps.runtime;
            if (*r.worker_generation != worker || *r.action_generation != mutation) {
                // True only when the worker generation alone has moved: no newer action has
                // claimed the busy flag, so it has to be cleared here.
                if (*r.action_generation == mutation)
                    s.action_busy = false;
                return impl.turn_down(std::move(reply), id,
                                      QStringLiteral("Vault workspace changed while locking."));
            }
            s.action_busy = false;
            // A failed removal leaves the vault locked and is reported as an error text together
            // with ok false.
            if (removed) {
                VF_LOG_INFO("desktop_agent vault locked");
            } else {
                s.error = impl.deps.fallback_error(
                    error, QStringLiteral("Vault was locked, but the remembered password could not be removed."));
                VF_LOG_WARNING("desktop_agent vault locked remembered_password_remove_failed error={}",
                               error);
            }
            impl.complete(std::move(reply), id, removed);
        });
    });
    // The keys are already cleared by now; what did not start is the removal of the remembered
    // password, and that is why the answer is false.
    if (!queued) {
        s.action_busy = false;
        s.error = QStringLiteral("IPC worker is unavailable.");
        complete(std::move(reply), id, false);
    }
}

} // namespace vorlen::desktop::agent_detail
