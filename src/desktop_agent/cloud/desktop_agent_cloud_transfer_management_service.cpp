/*
 * Handles one cloud transfer request of the window from check to reply. handle_ipc checks the
 * session, the transfer id and the endpoint on the calling thread and answers a refusal at once.
 * Otherwise it copies what the request needs into a job for the worker pool, where run_request
 * makes the blocking service call. The result goes back by a queued call to the result context,
 * which drops it if the session has changed, hands on a rotated cookie, reports a revoke and then
 * replies. The handler and the job share the reply callback through a ReplyHolder.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_transfer_management_service.h"

#include "desktop_agent/cloud/desktop_agent_cloud_transfer_view.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_relay/cloud/cloud_transfer_client.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QMetaObject>
#include <QPointer>
#include <QUuid>

#include <mutex>

namespace vorlen::desktop::agent_detail {

namespace {

using Reply = std::function<void(QJsonObject)>;

// Either the handler (when the pool refuses the job) or the job replies, never both.
struct ReplyHolder
{
    std::mutex mutex;
    Reply reply;

    // Clears the stored callback by hand, because a moved-from std::function may still hold
    // something. A second call therefore gets an empty function, which both callers test before
    // use.
    Reply take()
    {
        const std::lock_guard lock(mutex);
        Reply taken = std::move(reply);
        reply = {};
        return taken;
    }
};

// A missing key and a value of another type both give empty text, so callers have one case to
// test.
QString management_text_param(const QJsonObject &params, const char *key)
{
    const QJsonValue value = params.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Takes the time as a JSON number or as decimal text: 42 and "42" both give 42. Text that does not
// parse, such as "42x", a fraction such as 1.5 and a missing value all give 0.
qint64 expiry_param(const QJsonObject &params)
{
    const QJsonValue value = params.value(QStringLiteral("expires_at"));
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return value.isDouble() ? value.toInteger(0) : 0;
}

// A UUID, not nil, whose canonical text equals the given one but for letter case.
bool transfer_id_is_valid(const QString &text)
{
    // QUuid also parses other spellings, such as one in braces. Comparing with the form without
    // braces rejects those, so the text passed on to the service has a single shape.
    const QUuid uuid(text);
    return !uuid.isNull()
        && uuid.toString(QUuid::WithoutBraces).compare(text, Qt::CaseInsensitive) == 0;
}

bool endpoint_is_usable(const QUrl &url)
{
    return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// Without a resolver the URL is empty, which endpoint_is_usable refuses. It is read once before
// the job and again when the result arrives, to notice a change of endpoint in between.
QUrl current_api_base(const DesktopEndpointResolver *resolver)
{
    return resolver ? resolver->active_session_endpoint().api_base_url : QUrl();
}

// What the worker thread hands to the runtime thread. An empty error_message is the mark of
// success, so a failure must always carry some text.
struct JobResult
{
    int http_status = 0;
    QString rotated_cookie;
    QJsonObject body;
    QString error_message;
    bool forbidden = false;
};

// Runs on a worker thread and blocks it until the client returns. It works only on its arguments
// and locals, so it needs no lock on the agent's state.
JobResult run_request(const QString &method, const QJsonObject &params, const QUrl &api_base,
                      const QString &cookie)
{
    JobResult out;
    native::CloudTransferClientConfig config;
    config.api_base_url = api_base;
    config.session_cookie = cookie;
    config.timeout_ms = 30000;
    // Plain HTTP is allowed only when the endpoint itself was configured with that scheme.
    config.allow_local_http = api_base.scheme() == QLatin1String("http");
    // The callback writes into the local result, so it must not be called after this function
    // returns. The client is declared after the result and is therefore destroyed first.
    config.session_cookie_rotated = [&out](const QString &rotated) { out.rotated_cookie = rotated; };
    native::CloudTransferClient client(std::move(config));
    const QString transfer_id = management_text_param(params, "transfer_id");
    const QString workspace_id = management_text_param(params, "workspace_id");
    native::CloudTransferResult result;
    // The last branch has no test of its own: a method not named here is treated as a read of one
    // transfer. A new method needs its own branch above it.
    if (method == QLatin1String("cloudTransfers.options"))
        result = client.options(workspace_id);
    else if (method == QLatin1String("cloudTransfers.list"))
        result = client.list(params);
    else if (method == QLatin1String("cloudTransfers.rename"))
        result = client.rename(transfer_id, workspace_id, management_text_param(params, "friendly_name"));
    else if (method == QLatin1String("cloudTransfers.revoke"))
        result = client.revoke(transfer_id, workspace_id);
    else if (method == QLatin1String("cloudTransfers.extendExpiry"))
        result = client.extend_expiry(transfer_id, workspace_id, expiry_param(params));
    else
        result = client.metadata(transfer_id, workspace_id);
    out.http_status = result.http_status;
    out.forbidden = result.forbidden;
    // The fallback text keeps a failure without a message from looking like a success to the code
    // that tests error_message.
    if (result.ok)
        out.body = result.body;
    else
        out.error_message = result.error_message.isEmpty()
                                ? QStringLiteral("Cloud transfer request failed.")
                                : result.error_message;
    return out;
}

// Logs the code that the window gets, with the transfer id as a fingerprint. The service's own
// error text is left out of the line.
void log_refusal(const QString &method, const QString &code, const QString &transfer_id)
{
    VF_LOG_INFO("desktop_agent cloud_transfers_request_refused method={} code={} transfer_fp={}",
                diagnostic_text(method), code, diagnostic_fingerprint(transfer_id));
}

} // namespace

struct AgentCloudTransferManagementService::Impl
{
    Dependencies deps;
};

AgentCloudTransferManagementService::AgentCloudTransferManagementService(Dependencies dependencies)
    : d(std::make_unique<Impl>())
{
    d->deps = std::move(dependencies);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
AgentCloudTransferManagementService::~AgentCloudTransferManagementService() = default;

const QStringList &AgentCloudTransferManagementService::ipc_methods()
{
    return agent_cloud_transfer_ipc_methods();
}

void AgentCloudTransferManagementService::handle_ipc(const QJsonObject &request, Reply reply)
{
    const QString id = ipc::request_id(request);
    const QString method = ipc::request_method(request);
    const QJsonObject params = ipc::request_params(request);
    // Trimmed, so a cookie of nothing but spaces counts as no cookie in the check below.
    const QString cookie = d->deps.session_client ? d->deps.session_client->session_cookie().trimmed()
                                                  : QString();
    const bool signed_in = d->deps.session_state && d->deps.session_state->signed_in;
    const QString transfer_id = management_text_param(params, "transfer_id");

    // Captures by reference and uses the reply directly, so it may be called only before the reply
    // moves into the holder.
    const auto refuse = [&](const char *code, const char *message, bool retryable) {
        log_refusal(method, QString::fromLatin1(code), transfer_id);
        reply(ipc::make_error_response(id, QString::fromLatin1(code), QString::fromLatin1(message),
                                       retryable));
    };
    const bool options = method == QLatin1String("cloudTransfers.options");
    // The options may be asked for without a session; every other method needs both the signed-in
    // flag and a cookie.
    if (!options && (!signed_in || cookie.isEmpty()))
        return refuse("authentication_required", "Sign in to manage Cloud transfers.", false);
    // Neither the options nor the list names a single transfer, so only the remaining methods need
    // a valid id.
    if (!options && method != QLatin1String("cloudTransfers.list") && !transfer_id_is_valid(transfer_id))
        return refuse("invalid_request", "A transfer is required.", false);
    const QUrl api_base = current_api_base(d->deps.endpoint_resolver);
    if (!endpoint_is_usable(api_base))
        return refuse("endpoint_unavailable", "Cloud transfer service is unavailable.", true);

    // A cookie still held while signed out is not sent. An empty value also marks the request as
    // one without a session, which skips the check for a stale session later.
    const QString job_cookie = signed_in ? cookie : QString();
    // Both factories are called now, while the request's session is current, and what they return
    // is used only when the result arrives.
    std::function<void(const QString &)> rotation = d->deps.cookie_rotation_handler_factory
                                                        ? d->deps.cookie_rotation_handler_factory()
                                                        : std::function<void(const QString &)>();
    std::function<bool()> guard = d->deps.cookie_rotation_guard_factory
                                      ? d->deps.cookie_rotation_guard_factory()
                                      : std::function<bool()>();
    auto holder = std::make_shared<ReplyHolder>();
    holder->reply = std::move(reply);

    const AgentSessionState *session_state = d->deps.session_state;
    const DesktopEndpointResolver *resolver = d->deps.endpoint_resolver;
    // Left empty for every other method, so the later test of this function is also the test for a
    // revoke.
    const auto revoke_outcome = method == QLatin1String("cloudTransfers.revoke")
        ? d->deps.revoke_outcome
        : std::function<void(const QString &, AgentCloudRevokeOutcome)>();
    // The job captures values and pointers but not this service. The session state and the
    // resolver are only carried through the worker thread and are read in the queued call.
    const bool queued = d->deps.worker_pool && d->deps.worker_pool->enqueue(
        [id, method, params, session_state, resolver, context = QPointer<QObject>(d->deps.result_context),
         api_base, job_cookie, rotation, guard, holder, transfer_id, revoke_outcome] {
            // Taken before the request starts, so without a callback to answer no service call is
            // made.
            Reply taken = holder->take();
            if (!taken)
                return;
            JobResult result = run_request(method, params, api_base, job_cookie);
            if (!context)
                return;
            QMetaObject::invokeMethod(
                context.data(),
                [id, method, session_state, resolver, api_base, job_cookie, rotation, guard,
                 taken = std::move(taken), result = std::move(result), transfer_id, revoke_outcome] {
                    // A result counts only for the session and endpoint it was requested with, and
                    // a missing guard counts as a change. If the user signs out while a rename
                    // runs, the reply is stale_session. This must come first: otherwise a cookie
                    // from the old session could be stored over the new one.
                    if (!job_cookie.isEmpty()) {
                        const bool current = session_state && session_state->signed_in && guard
                                             && guard() && resolver
                                             && current_api_base(resolver) == api_base;
                        if (!current) {
                            log_refusal(method, QStringLiteral("stale_session"), transfer_id);
                            taken(ipc::make_error_response(
                                id, QStringLiteral("stale_session"),
                                QStringLiteral("Cloud transfer request is no longer current."), true));
                            return;
                        }
                    }
                    // Comes before the error checks, because a failed request can bring a new
                    // cookie too.
                    if (!result.rotated_cookie.isEmpty() && rotation)
                        rotation(result.rotated_cookie);
                    // The service has ended the transfer: a send of it that this agent still
                    // runs ends now, before the window hears of the revoke.
                    if (revoke_outcome) {
                        // A 404 counts as revoked here although the window still gets the failure
                        // reply below. Other failures, such as a 500, say nothing certain about
                        // the transfer, so the hook is not called.
                        if (result.error_message.isEmpty() || result.http_status == 404)
                            revoke_outcome(transfer_id, AgentCloudRevokeOutcome::revoked);
                        else if (result.http_status == 401)
                            revoke_outcome(transfer_id, AgentCloudRevokeOutcome::sign_in_required);
                    }
                    // The offer is asked for without the user doing anything: its refusal says
                    // what it means, not that a request of theirs failed.
                    if (!result.error_message.isEmpty() && result.forbidden
                        && method == QLatin1String("cloudTransfers.options")) {
                        log_refusal(method, QStringLiteral("cloud_transfer_forbidden"), transfer_id);
                        taken(ipc::make_error_response(
                            id, QStringLiteral("cloud_transfer_forbidden"),
                            QStringLiteral("Cloud transfers are not available to you in this workspace."),
                            false));
                        return;
                    }
                    // Also takes a forbidden answer to the methods other than options. It passes
                    // on the service's text and is marked as retryable.
                    if (!result.error_message.isEmpty()) {
                        log_refusal(method, QStringLiteral("cloud_transfer_request_failed"), transfer_id);
                        taken(ipc::make_error_response(id, QStringLiteral("cloud_transfer_request_failed"),
                                                       result.error_message, true));
                        return;
                    }
                    // The options are passed on as the service sent them; records of transfers go
                    // through the allow list first.
                    QJsonObject answer{{QStringLiteral("ok"), true}};
                    if (method == QLatin1String("cloudTransfers.options"))
                        answer.insert(QStringLiteral("options"), result.body);
                    else
                        answer.insert(QStringLiteral("data"), cloud_transfer_reply_data(result.body));
                    taken(ipc::make_success_response(id, answer));
                },
                Qt::QueuedConnection);
        });
    // Reached when there is no pool or it refused the job. A refused job never runs, so the
    // callback is still in the holder.
    if (!queued) {
        if (Reply taken = holder->take()) {
            log_refusal(method, QStringLiteral("busy"), transfer_id);
            taken(ipc::make_error_response(id, QStringLiteral("busy"),
                                           QStringLiteral("Cloud transfer request could not be queued."),
                                           true));
        }
    }
}

} // namespace vorlen::desktop::agent_detail
