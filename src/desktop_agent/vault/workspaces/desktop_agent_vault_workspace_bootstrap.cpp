// The background unlock from a remembered Vault password after a sign-in, a keep-alive, a
// restored session or a wake, followed by the list refresh that opens the selected workspace
// (one already open stays open) and the start of the Vault Sync roots; an unlock by hand asks
// for the same once the key material is open.
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace vorlen::desktop::agent_detail {

namespace {

struct RememberedUnlockRequest
{
    vault::VaultClientConfig config;
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
    QString key;
    std::uint64_t clear_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> clear_counter;
    std::shared_ptr<std::mutex> mutex;
};

struct RememberedUnlockResult
{
    // 0 nothing to report, 1 store or material unavailable, 2 password rejected, 3 unlocked.
    int outcome = 0;
    vault::VaultUnlockedUserMaterial material;
    int http_status = 0;
    QString error;
    bool removed = false;
    QString removal_error;
};

RememberedUnlockResult unlock_remembered_key_in_worker(const RememberedUnlockRequest &request,
                                                       const AgentVaultSecureStoreFactory &factory)
{
    RememberedUnlockResult result;
    if (request.key.trimmed().isEmpty() || !request.clear_counter || !request.mutex)
        return result;
    std::lock_guard<std::mutex> lock(*request.mutex);
    // A lock or a sign-out since the request was built forbids reading the password.
    if (request.clear_counter->load() != request.clear_generation)
        return result;
    std::unique_ptr<SecureStore> store =
        factory ? factory(request.secure_store_service, request.secure_store_timeout_ms)
                : make_platform_secure_store(request.secure_store_service,
                                             request.secure_store_timeout_ms);
    if (!store) {
        result.outcome = 1;
        result.error = QStringLiteral("Secure storage is not available for this account.");
        return result;
    }
    QString read_error;
    const std::optional<QString> password = store->read_text(request.key, &read_error);
    if (!password || password->isEmpty()) {
        result.error = read_error;
        return result;
    }
    vault::VaultClient client(request.config);
    const vault::VaultUnlockMaterialResult material =
        client.unlock_material(QStringLiteral("passphrase"));
    result.http_status = material.http_status;
    if (!material.ok) {
        result.outcome = 1;
        result.error = material.error;
        return result;
    }
    result.material = vault::unlock_user_key_material(material.material, *password,
                                                      vault::VaultSecretKind::passphrase);
    if (result.material.ok) {
        result.outcome = 3;
        return result;
    }
    result.outcome = 2;
    result.error = result.material.error;
    if (request.clear_counter->load() == request.clear_generation)
        result.removed = store->remove(request.key, &result.removal_error);
    return result;
}

} // namespace

void AgentVaultWorkspaceActivationService::Impl::request_bootstrap(const QString &reason)
{
    if (bootstrap_in_progress) {
        bootstrap_rerun_requested = true;
        bootstrap_rerun_reason = reason;
        return;
    }
    // An unlock by hand has just opened the selected workspace: only its roots are to start.
    // Listing the workspaces again, now or as a deferred retry, would only hold the vault
    // "loading" while the user acts in it.
    const auto opened_by_hand = [this, &reason] {
        const AgentVaultState &s = state();
        return reason == QLatin1String("unlock") && s.key_material_unlocked && s.user_master_key
               && s.unlocked && s.vault_key && workspace_by_id(s.selected_workspace_id);
    };
    if (!opened_by_hand() && deps.background_bootstrap_allowed && !deps.background_bootstrap_allowed()) {
        schedule_bootstrap_retry(reason, deps.bootstrap_deferral_delay_ms);
        if (desktop_debug_logging_enabled())
            VF_LOG_DEBUG("desktop_agent vault_sync bootstrap_deferred_for_ipc reason={}", reason);
        return;
    }
    if (deps.refresh_session_state)
        deps.refresh_session_state();
    AgentVaultState &s = state();
    if (!deps.session_state->state_store_open || !deps.session_state->signed_in
        || remembered_unlock_suppressed || s.sync.pass_running) {
        // A deferred bootstrap that ends here must say so, or nobody can tell it from one still due.
        if (desktop_debug_logging_enabled())
            VF_LOG_DEBUG("desktop_agent vault_sync bootstrap_skipped reason={} skip=not-ready", reason);
        return;
    }
    bootstrap_in_progress = true;
    take_armed_retry();
    if (s.key_material_unlocked && s.user_master_key) {
        if (opened_by_hand()) {
            start_roots_after_bootstrap(reason);
            finish_bootstrap(reason);
            return;
        }
        refresh_after_bootstrap_unlock(reason);
        return;
    }
    const QString account = deps.active_global_account_guid().trimmed();
    if (account.isEmpty()) {
        if (desktop_debug_logging_enabled())
            VF_LOG_DEBUG("desktop_agent vault_sync bootstrap_skipped reason={} skip=no-account", reason);
        finish_bootstrap(reason);
        return;
    }
    RememberedUnlockRequest request;
    request.config = deps.vault_config();
    request.secure_store_service = deps.session_state->secure_store_service;
    request.secure_store_timeout_ms = deps.secure_store_timeout_ms;
    request.key = vault_remembered_password_key(account);
    request.clear_counter = deps.runtime.remembered_unlock_generation;
    request.clear_generation = request.clear_counter->load();
    request.mutex = deps.runtime.remembered_unlock_mutex;
    const std::uint64_t worker = *deps.runtime.worker_generation;
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, request, account, reason, worker] {
        RememberedUnlockResult result =
            unlock_remembered_key_in_worker(request, self->deps.make_secure_store);
        post_to_runtime(context, [self, result = std::move(result), account, reason, worker] {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            const bool worker_current = worker == *impl.deps.runtime.worker_generation;
            const bool signed_in = impl.deps.session_state->signed_in;
            const bool account_current =
                impl.deps.active_global_account_guid().trimmed() == account;
            if (!worker_current || !signed_in || !account_current
                || impl.remembered_unlock_suppressed) {
                VF_LOG_INFO("desktop_agent vault remembered_unlock_discarded worker_current={} "
                            "signed_in={} account_current={} suppressed={}",
                            worker_current, signed_in, account_current,
                            impl.remembered_unlock_suppressed);
                impl.finish_bootstrap(reason);
                return;
            }
            switch (result.outcome) {
            case 1:
                VF_LOG_WARNING("desktop_agent vault remembered_unlock_material_failed status={} "
                               "error={}",
                               result.http_status, result.error);
                impl.schedule_bootstrap_retry(reason, impl.deps.bootstrap_retry_delay_ms);
                impl.finish_bootstrap(reason);
                return;
            case 3:
                s.user_master_key = result.material.umk;
                s.unlocked_key_bytes = result.material.access_public_key;
                s.unlocked_key_version = result.material.access_key_algorithm;
                s.key_material_unlocked = true;
                s.key_material_unlock_method = QStringLiteral("passphrase");
                s.unlock_error.clear();
                VF_LOG_INFO("desktop_agent vault remembered_unlock_ok");
                impl.refresh_after_bootstrap_unlock(reason);
                return;
            case 2:
                VF_LOG_WARNING("desktop_agent vault remembered_unlock_invalid removed={} error={}",
                               result.removed, result.removal_error);
                impl.finish_bootstrap(reason);
                return;
            default:
                if (desktop_debug_logging_enabled())
                    VF_LOG_DEBUG("desktop_agent vault_sync bootstrap_skipped reason={} "
                                 "skip=no-remembered-password",
                                 reason);
                impl.finish_bootstrap(reason);
                return;
            }
        });
    });
    if (!queued) {
        schedule_bootstrap_retry(reason, deps.bootstrap_retry_delay_ms);
        finish_bootstrap(reason);
    }
}

void AgentVaultWorkspaceActivationService::Impl::refresh_after_bootstrap_unlock(const QString &reason)
{
    if (!workspace_observer) {
        schedule_bootstrap_retry(reason, deps.bootstrap_retry_delay_ms);
        finish_bootstrap(reason);
        return;
    }
    auto self = shared_from_this();
    workspace_observer->refresh_workspaces_for_bootstrap([self, reason](bool ok) {
        Impl &impl = *self;
        if (ok) {
            impl.start_roots_after_bootstrap(reason);
        } else {
            impl.schedule_bootstrap_retry(reason, impl.deps.bootstrap_retry_delay_ms);
            VF_LOG_WARNING("desktop_agent vault_sync bootstrap_retry_scheduled reason={} "
                           "skip=workspace-refresh-failed",
                           reason);
        }
        impl.finish_bootstrap(reason);
    });
}

void AgentVaultWorkspaceActivationService::Impl::start_roots_after_bootstrap(const QString &reason)
{
    if (transfer_auto_resume)
        transfer_auto_resume();
    int roots = 0;
    bool started = false;
    if (sync_observer) {
        roots = sync_observer->seed_startup_roots();
        started = sync_observer->run_next_root(false);
        if (!started)
            sync_observer->schedule_poll(deps.bootstrap_retry_delay_ms);
    }
    VF_LOG_INFO("desktop_agent vault_sync bootstrap_done reason={} roots={} started={}", reason, roots,
                started);
}

void AgentVaultWorkspaceActivationService::Impl::schedule_bootstrap_retry(const QString &reason,
                                                                         int delay_ms)
{
    bootstrap_took_retry = false;
    if (sync_observer) {
        sync_observer->schedule_bootstrap(delay_ms);
        deferred_retry_armed = true;
        return;
    }
    // Without this the request is lost: a session restored while the window's first requests
    // were in flight would never open its vault.
    const QPointer<QObject> context(deps.runtime_context);
    if (!context)
        return;
    const QDeadlineTimer due(std::max(0, delay_ms));
    if (bootstrap_retry_armed && bootstrap_retry_due.remainingTime() <= due.remainingTime())
        return;
    bootstrap_retry_armed = true;
    bootstrap_retry_due = due;
    const std::uint64_t generation = ++bootstrap_retry_generation;
    auto self = shared_from_this();
    agent_single_shot(std::max(0, delay_ms), context.data(), [self, reason, generation] {
        if (generation != self->bootstrap_retry_generation)
            return;
        self->bootstrap_retry_armed = false;
        self->request_bootstrap(reason);
    });
}

// A retry this service armed before this bootstrap began would only do its work again once it
// is over: an unlock by hand during a sign-in's deferral listed the workspaces and started the
// roots a second time a second later. The engine's timer armed by others (a wake) stays: its
// bootstrap lists the workspaces, which an unlock by hand does not.
void AgentVaultWorkspaceActivationService::Impl::take_armed_retry()
{
    bool armed = std::exchange(deferred_retry_armed, false) && sync_observer
        && sync_observer->cancel_bootstrap();
    if (bootstrap_retry_armed) {
        ++bootstrap_retry_generation;
        bootstrap_retry_armed = false;
        armed = true;
    }
    bootstrap_took_retry = armed;
}

void AgentVaultWorkspaceActivationService::Impl::finish_bootstrap(const QString &reason)
{
    bootstrap_in_progress = false;
    // Said in the retry's name, so a reader of the log waiting for it sees it end.
    if (std::exchange(bootstrap_took_retry, false))
        VF_LOG_INFO("desktop_agent vault_sync bootstrap_skipped reason=retry skip=covered by={}",
                    reason);
    if (!bootstrap_rerun_requested)
        return;
    bootstrap_rerun_requested = false;
    const QString rerun = std::exchange(bootstrap_rerun_reason, QString());
    auto self = shared_from_this();
    post_to_runtime(QPointer<QObject>(deps.runtime_context),
                    [self, rerun] { self->request_bootstrap(rerun); });
}

} // namespace vorlen::desktop::agent_detail
