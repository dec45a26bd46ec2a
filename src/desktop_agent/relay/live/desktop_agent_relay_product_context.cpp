/*
 * Loads the limits and account settings of the selected workspace and keeps them in
 * state.product_context for the send checks. A refresh request is validated, then answered from
 * the loaded context, attached to a matching load already running, or given a new load on the
 * worker pool. The worker uses only copied configuration and posts its result back to the event
 * loop of timer_context, where generation, account and workspace are checked again before the
 * state changes. Requests waiting on a load are answered together when it ends or is replaced.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/session/workspace_product_context_client.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>
#include <QUuid>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

const QString kLoadFailed = QStringLiteral("Could not load Zazuv limits.");

// What one pool job hands back to the runtime thread.
struct ProductContextLoad
{
    WorkspaceProductContextResult result;
    // Stays on unless loaded account settings turn it off.
    bool encryption_enabled = true;
};

// Runs on a pool thread: the clients live and die here, with network managers of their own.
ProductContextLoad load_product_context(const WorkspaceProductContextClientConfig &workspace_config,
    const WorkspaceProductContextClientConfig &user_config, const QString &workspace_id, bool personal)
{
    ProductContextLoad load;
    try {
        WorkspaceProductContextClient client(workspace_config);
        load.result = personal ? client.load_user_context() : client.load_team_context(workspace_id);
        if (load.result.ok && personal) {
            load.encryption_enabled = load.result.account_settings.client_side_encryption_enabled;
        } else if (load.result.ok) {
            // The encryption switch is the user's own, also inside a team workspace.
            WorkspaceProductContextClient user_client(user_config);
            // A failure of this second request does not fail the load: the team limits are kept
            // and encryption stays on.
            const WorkspaceProductContextResult user = user_client.load_user_context();
            if (user.ok && user.account_settings.loaded)
                load.encryption_enabled = user.account_settings.client_side_encryption_enabled;
        }
    } catch (const std::exception &error) {
        // Exceptions stop here so that the job still goes on to post its completion, on which the
        // waiting requests depend.
        load.result.error_message = QString::fromUtf8(error.what());
        load.encryption_enabled = true;
    } catch (...) {
        load.result.error_message = kLoadFailed;
        load.encryption_enabled = true;
    }
    return load;
}

} // namespace

// A missing callback, no selection and a private workspace all give "private", the value that
// later selects the personal load. A team id may come back empty after trimming, and callers
// refuse that.
QString AgentRelayRuntimeService::Impl::current_product_workspace_id() const
{
    const teams::TeamWorkspace *workspace = selected_team_workspace ? selected_team_workspace() : nullptr;
    if (workspace == nullptr || workspace->private_workspace)
        return QStringLiteral("private");
    return workspace->workspace_id.trimmed();
}

// Ties a context to both account and workspace: account 42 in workspace team-7 gives "42:team-7".
QString AgentRelayRuntimeService::Impl::product_context_key(
    const QString &account_id, const QString &workspace_id) const
{
    return account_id.trimmed() + QLatin1Char(':') + workspace_id.trimmed();
}

// Answers from the loaded context only and starts no load. The size output, when given, is 0 on
// every false return.
bool AgentRelayRuntimeService::Impl::current_product_context_has_eligible_dero_zaru(
    const QString &workspace_id, const QString &dero_zaru_id, qint64 *max_file_size_out) const
{
    if (max_file_size_out != nullptr)
        *max_file_size_out = 0;
    const AgentRelayState::ProductContext &context = state.product_context;
    // The key is checked as well as the workspace id because "private" is the same id for every
    // account; the key alone tells one account's limits from another's.
    if (!context.ready || context.loading || context.workspace_id != workspace_id
        || !context.dero_zarues_loaded || !context.dero_zarues_supported
        || context.context_key != product_context_key(active_account_id(), workspace_id))
        return false;
    for (const vorlen::native::WorkspaceFilePass &pass : context.dero_zarues) {
        // An entry without a positive size limit is passed over and the search goes on, so a later
        // entry with the same id can still match.
        if (pass.dero_zaru_id != dero_zaru_id || pass.max_file_size <= 0)
            continue;
        if (max_file_size_out != nullptr)
            *max_file_size_out = pass.max_file_size;
        return true;
    }
    return false;
}

// Uses the endpoint, cookie and timeout of the relay send configuration, so the limits are read
// from the same place a send would use.
WorkspaceProductContextClientConfig AgentRelayRuntimeService::Impl::product_context_config_for_selected_workspace()
{
    const relay::RelayClientConfig relay = relay_config_for_send();
    WorkspaceProductContextClientConfig config;
    config.api_base_url = relay.relay_http_base_url;
    config.session_cookie = relay.session_cookie;
    config.on_session_cookie_rotated = relay.on_session_cookie_rotated;
    config.timeout_ms = static_cast<std::int32_t>(relay.http_timeout_ms);
    config.allow_local_http = relay.allow_local_http;
    return config;
}

// Uses the active session endpoint and the session client's cookie, independent of the selected
// workspace. Fields whose source is absent keep their defaults.
WorkspaceProductContextClientConfig AgentRelayRuntimeService::Impl::product_context_config_for_user_account() const
{
    WorkspaceProductContextClientConfig config;
    if (endpoint_resolver != nullptr) {
        config.api_base_url = endpoint_resolver->active_session_endpoint().api_base_url;
        config.timeout_ms = endpoint_resolver->config().network_timeout_ms;
        config.allow_local_http = endpoint_resolver->config().allow_local_http;
    }
    if (session_client != nullptr)
        config.session_cookie = session_client->session_cookie();
    if (make_cookie_rotation_handler)
        config.on_session_cookie_rotated = make_cookie_rotation_handler();
    return config;
}

// Replies at once when the request is refused or the context is already loaded; otherwise the
// reply is parked in product_context_waiters until the load ends.
void AgentRelayRuntimeService::Impl::handle_refresh_product_context(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString request_id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    const auto refuse = [&](const QString &message) {
        state.error = message;
        complete(reply, request_id, false);
    };
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it.key() != QLatin1String("force") && it.key() != QLatin1String("expected_workspace_id"))
            return refuse(QStringLiteral("Zazuv limits request contains unsupported parameters."));
    }
    // toBool would quietly read a wrongly typed value, such as the string "true", as false, so the
    // type is checked first.
    if (params.contains(QStringLiteral("force")) && !params.value(QStringLiteral("force")).isBool())
        return refuse(QStringLiteral("Zazuv limits request is invalid."));
    const QString workspace_id = current_product_workspace_id();
    const QString expected = params.value(QStringLiteral("expected_workspace_id")).toString().trimmed();
    // The caller must name the workspace it believes is selected, so a request made just before a
    // switch cannot load limits for the wrong one. An empty id is refused even if the current id
    // is empty too.
    if (expected.isEmpty() || expected != workspace_id)
        return refuse(QStringLiteral("The selected workspace changed. Refresh Zazuv and try again."));
    // Comes before the configurations are built below, since they carry the session cookie.
    if (!ensure_relay_session_cookie()) {
        complete(reply, request_id, false);
        return;
    }
    const QString account_id = active_account_id ? active_account_id().trimmed() : QString();
    if (account_id.isEmpty())
        return refuse(QStringLiteral("Sign in before loading Zazuv limits."));

    const bool force = params.value(QStringLiteral("force")).toBool(false);
    const QString key = product_context_key(account_id, workspace_id);
    AgentRelayState::ProductContext &context = state.product_context;
    // Only a finished context for the same account and workspace is reused, and force skips it.
    if (!force && context.ready && !context.loading && context.context_key == key
        && context.workspace_id == workspace_id) {
        complete(reply, request_id, true);
        return;
    }
    // Joins the running load instead of starting a second one, even with force. A load whose
    // generation has been overtaken is not joined, because its result will be dropped.
    if (context.loading && product_context_load_generation == product_context_generation
        && product_context_load_key == key) {
        product_context_waiters.push_back(ProductContextWaiter{request_id, std::move(reply)});
        return;
    }

    // Must run before the new load is recorded: it answers the old load's waiters with false and
    // clears the load generation and key, so placed later it would fail this request too.
    complete_product_context_waiters(false);
    const qint64 generation = ++product_context_generation;
    // Clears the previous limits at once, so that while the load runs nothing can be judged by
    // those of another account or workspace.
    context = AgentRelayState::ProductContext();
    context.context_key = key;
    context.workspace_id = workspace_id;
    context.loading = true;
    product_context_load_generation = generation;
    product_context_load_key = key;
    // The reply is moved away here; from now on this request can only be answered through the
    // waiter list, including when queuing fails.
    product_context_waiters.push_back(ProductContextWaiter{request_id, std::move(reply)});

    const bool personal = workspace_id == QLatin1String("private");
    // Both configurations are built on this thread and copied into the job, so the worker never
    // reads the runtime's members.
    const WorkspaceProductContextClientConfig workspace_config = product_context_config_for_selected_workspace();
    const WorkspaceProductContextClientConfig user_config = product_context_config_for_user_account();
    const std::weak_ptr<Impl> weak = weak_from_this();
    const QPointer<QObject> target = timer_context;
    const bool queued = worker_pool != nullptr && timer_context != nullptr
        && worker_pool->enqueue([weak, target, generation, account_id, workspace_id, personal,
                                    workspace_config, user_config] {
               // Saves the network requests when the runtime went away while the job was queued.
               if (weak.expired())
                   return;
               ProductContextLoad load = load_product_context(workspace_config, user_config, workspace_id, personal);
               QObject *const context_object = target.data();
               if (context_object == nullptr)
                   return;
               QMetaObject::invokeMethod(context_object, [weak, target, generation, account_id, workspace_id,
                                                             load = std::move(load)] {
                   const auto self = weak.lock();
                   if (!self || target.isNull())
                       return;
                   self->complete_product_context_load(
                       generation, account_id, workspace_id, load.result, load.encryption_enabled);
               }, Qt::QueuedConnection);
           });
    // The job will never run, so loading is reset; otherwise a later request would join a load
    // that cannot finish.
    if (!queued) {
        const QString message = QStringLiteral("IPC worker is unavailable.");
        context.loading = false;
        context.error = message;
        state.error = message;
        complete_product_context_waiters(false);
    }
}

// Applies a result only if generation, account and workspace are all unchanged since the request.
// Say load 3 runs for one workspace and load 4 starts for another: when 3 ends, 3 differs from 4
// and it is dropped, and the waiters of load 4 are left waiting for their own result.
void AgentRelayRuntimeService::Impl::complete_product_context_load(qint64 generation,
    const QString &account_id, const QString &workspace_id, const WorkspaceProductContextResult &result,
    bool encryption_enabled)
{
    const QString current_account = active_account_id ? active_account_id().trimmed() : QString();
    if (generation != product_context_generation || current_account != account_id
        || current_product_workspace_id() != workspace_id) {
        // Dropped; a load that is still the current one owes its waiters an answer.
        if (generation == product_context_load_generation)
            complete_product_context_waiters(false);
        return;
    }
    AgentRelayState::ProductContext &context = state.product_context;
    context.loading = false;
    // On failure only the flags and the error are set; the limits stay as the reset at the start
    // of the load left them.
    context.ready = result.ok;
    if (!result.ok) {
        context.error = fallback_error(result.error_message, kLoadFailed);
    } else {
        context.entitlements = result.entitlements;
        context.account_settings = result.account_settings;
        context.client_side_encryption_enabled = encryption_enabled;
        context.dero_zarues = result.dero_zarues;
        context.dero_zarues_loaded = result.dero_zarues_loaded;
        // Loaded and supported are kept apart: the eligibility check needs both, so a list that
        // arrived but was not valid allows nothing.
        context.dero_zarues_supported = result.dero_zarues_valid;
        state.error.clear();
    }
    complete_product_context_waiters(result.ok);
}

// Ends the current load for its waiters. The load generation and key are cleared even when nobody
// waits, so no later request attaches to it.
void AgentRelayRuntimeService::Impl::complete_product_context_waiters(bool ok)
{
    product_context_load_generation = 0;
    product_context_load_key.clear();
    if (product_context_waiters.empty())
        return;
    // Taken once, so all waiters of this load get the same snapshot.
    const QJsonObject snapshot = publish_snapshot();
    // Taken out first: a request arriving during the answers starts a list of its own.
    std::vector<ProductContextWaiter> waiters;
    waiters.swap(product_context_waiters);
    for (const ProductContextWaiter &waiter : waiters) {
        if (waiter.reply)
            waiter.reply(snapshot_response(waiter.request_id, ok, snapshot));
    }
}

// Starts a load on the runtime's own behalf. The old context is invalidated first, and the request
// goes through the same handler as one from the window, so the same checks and generation rules
// apply.
void AgentRelayRuntimeService::Impl::refresh_selected_product_context()
{
    const QString workspace_id = current_product_workspace_id();
    // The handler would refuse an empty id and leave an error in the state, so nothing is started.
    if (workspace_id.isEmpty())
        return;
    invalidate_product_context();
    const QJsonObject request{
        {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("method"), QStringLiteral("relay.refreshProductContext")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("expected_workspace_id"), workspace_id},
             {QStringLiteral("force"), true}}},
    };
    // Nobody waits for this reply; the outcome is seen through the state and the published
    // snapshot.
    handle_refresh_product_context(request, [](const QJsonObject &) {});
}

} // namespace vorlen::desktop::agent_detail
