/*
 * Releases and renews the reservations held by send records whose payload sets use_dero_zaru. A
 * release captures the account, workspace and generation, blocks a pool thread in run_release,
 * then posts the outcome back to the thread of timer_context, where the completion either records
 * it or schedules a retry that enters the same path again. Two sets carry the shared state: the
 * queued set allows one job per reservation, while the in-progress set outlasts failed attempts
 * and drives the pending flag in the published snapshot. Renewal is a separate job per reservation
 * that reports nothing back.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/teams/teams_types.h"

#include <QJsonDocument>
#include <QPointer>
#include <QThread>

namespace vorlen::desktop::agent_detail {

namespace {

const QString kReleaseFailed = QStringLiteral("Could not release the Dero Zaru. Try again shortly.");
const QString kReleaseUnavailable = QStringLiteral("Dero Zaru cleanup is temporarily unavailable.");
const QString kReleasing = QStringLiteral("Releasing Dero Zaru...");
// The wait sits between attempts, so 26 attempts sleep at most 25 times: a poll interval of 200 ms
// gives up to 5 seconds of sleep plus the time of the requests.
constexpr int kReleaseAttempts = 26;

// A payload that does not parse, is not an object or holds a non-boolean flag counts as not using
// it; the string "true" yields false.
bool uses_dero_zaru(const DesktopTransferQueueRecord &record)
{
    const QJsonDocument document = QJsonDocument::fromJson(record.payload_json.toUtf8());
    return document.isObject()
        && document.object().value(QStringLiteral("use_dero_zaru")).toBool(false);
}

// The service gets an empty team id for the private workspace. The match is exact after trimming,
// so " private " becomes empty while "team-7" passes through.
QString team_id_of(const DesktopTransferQueueRecord &record)
{
    const QString workspace = record.workspace_id.trimmed();
    return workspace == QLatin1String("private") ? QString() : workspace;
}

struct ReleaseOutcome
{
    // The message is filled only when the release failed.
    bool released = false;
    QString message;
};

// Blocks the pool thread: the service answers 202 while it still holds the reservation.
ReleaseOutcome run_release(const relay::RelayClientConfig &config, const QString &reservation_id,
    const QString &team_id, int poll_ms)
{
    relay::RelayHttpClient client(config);
    relay::ReleaseFilePassAuthorizationRequest request;
    request.reservation_id = reservation_id;
    request.team_id = team_id;
    for (int attempt = 1; attempt <= kReleaseAttempts; ++attempt) {
        const relay::ReleaseFilePassAuthorizationResult result
            = client.release_dero_zaru_authorization(request);
        // This exact 409 error counts as released and so ends the retry cycle. A 409 with another
        // error falls through to the break below and is reported as a failure.
        if (!result.ok && result.http_status == 409
            && result.error == QLatin1String("dero_zaru_unavailable"))
            return {true, {}};
        // Only a 202 without the released flag keeps polling. A 200 is final even if released is
        // false.
        if (result.ok && (result.http_status != 202 || result.released))
            return {true, {}};
        // A hard error is not repeated in this loop; it leaves at once and waits for the slower
        // retry timer on the runtime thread.
        if (!result.ok || attempt == kReleaseAttempts)
            break;
        if (poll_ms > 0)
            QThread::msleep(static_cast<unsigned long>(poll_ms));
    }
    return {false, kReleaseFailed};
}

} // namespace

// Used for comparison, not sent to the service: no selected workspace and the private one share
// the key "private", where team_id_of gives an empty string.
QString AgentRelayRuntimeService::Impl::dero_zaru_workspace_key() const
{
    const teams::TeamWorkspace *workspace = selected_team_workspace();
    if (workspace == nullptr || workspace->private_workspace)
        return QStringLiteral("private");
    return workspace->workspace_id.trimmed();
}

// Callers pass an account id that is already trimmed, since only the active one is trimmed here. A
// job captured at generation 3 is outdated once the field reads 4, even if account and workspace
// still match.
bool AgentRelayRuntimeService::Impl::dero_zaru_release_is_current(
    qint64 generation, const QString &account_id, const QString &workspace_key) const
{
    return generation == dero_zaru_release_generation
        && active_account_id().trimmed() == account_id && dero_zaru_workspace_key() == workspace_key;
}

// The send configuration without its transfer resources: the copy travels to a pool thread
// and could become the last owner of objects that live on the runtime thread.
relay::RelayClientConfig AgentRelayRuntimeService::Impl::dero_zaru_client_config()
{
    relay::RelayClientConfig config = relay_config_for_send();
    config.transfer_resources.reset();
    return config;
}

// True means the reservation is released, already queued or now accepted by the pool. False means
// there is nothing to release or the pool did not take the job; in the latter case the completion
// has already run and arranged the retry.
bool AgentRelayRuntimeService::Impl::enqueue_pending_dero_zaru_release(const Record &record)
{
    if (!uses_dero_zaru(record))
        return false;
    const QString reservation = dero_zaru_reservation_id(record);
    if (reservation.isEmpty())
        return false;
    if (released_dero_zaru_reservations.contains(reservation)
        || dero_zaru_releases_queued.contains(reservation))
        return true;

    // Everything the job needs is read here, on the calling thread, so the pool thread works on
    // captured copies and not on this object.
    const relay::RelayClientConfig config = dero_zaru_client_config();
    const QString team_id = team_id_of(record);
    const qint64 generation = dero_zaru_release_generation;
    const QString account_id = active_account_id().trimmed();
    const QString workspace_key = dero_zaru_workspace_key();

    // An empty status lets the publish call fill in the releasing text, so a retry replaces the
    // failure text of the attempt before it.
    state.dero_zaru_release_status.clear();
    dero_zaru_releases_in_progress.insert(reservation);
    dero_zaru_releases_queued.insert(reservation);
    publish_dero_zaru_release_state();

    // The job must not keep this object alive; if it is gone when the result arrives, the result
    // is dropped.
    const std::weak_ptr<Impl> weak = weak_from_this();
    const QPointer<QObject> context = timer_context;
    const int poll_ms = dero_zaru_release_poll_ms;
    const bool accepted = worker_pool != nullptr
        && worker_pool->enqueue([weak, context, record, config, reservation, team_id, poll_ms,
                                    generation, account_id, workspace_key] {
               const ReleaseOutcome outcome = run_release(config, reservation, team_id, poll_ms);
               if (context.isNull())
                   return;
               // The queued call runs the completion on the thread of the context object, which
               // keeps the pool thread away from the sets and the state.
               QMetaObject::invokeMethod(
                   context.data(),
                   [weak, record, outcome, generation, account_id, workspace_key] {
                       if (const auto self = weak.lock())
                           self->complete_pending_dero_zaru_release(record, outcome.released,
                               outcome.message, generation, account_id, workspace_key);
                   },
                   Qt::QueuedConnection);
           });
    // A missing pool and a refused job take the normal failure path, called directly, so the
    // queued mark is cleared and the retry is scheduled.
    if (!accepted)
        complete_pending_dero_zaru_release(
            record, false, kReleaseUnavailable, generation, account_id, workspace_key);
    return accepted;
}

void AgentRelayRuntimeService::Impl::complete_pending_dero_zaru_release(const Record &record,
    bool released, const QString &message, qint64 generation, const QString &account_id,
    const QString &workspace_key)
{
    const QString reservation = dero_zaru_reservation_id(record);
    // The queued mark goes first on every outcome. If it stayed, the retry would stop at the
    // duplicate check in the enqueue method and never send a request.
    dero_zaru_releases_queued.remove(reservation);
    // A result for a former account, workspace or generation only clears its marks. It is neither
    // remembered as released nor allowed to show a message or schedule a retry.
    if (!dero_zaru_release_is_current(generation, account_id, workspace_key)) {
        dero_zaru_releases_in_progress.remove(reservation);
        publish_dero_zaru_release_state();
        return;
    }
    if (released) {
        dero_zaru_releases_in_progress.remove(reservation);
        state.dero_zaru_release_status.clear();
        if (!released_dero_zaru_reservations.contains(reservation)) {
            released_dero_zaru_reservations.insert(reservation);
            // The account's passes changed: the limits of the selected workspace are reloaded.
            refresh_selected_product_context();
        }
        publish_dero_zaru_release_state();
        return;
    }
    // The reservation stays in the in-progress set, so the pending flag remains true and this text
    // survives the publish below until the next attempt.
    state.dero_zaru_release_status = fallback_error(message, kReleaseFailed);
    schedule_pending_dero_zaru_release_retry(record, generation, account_id, workspace_key);
    publish_dero_zaru_release_state();
}

void AgentRelayRuntimeService::Impl::schedule_pending_dero_zaru_release_retry(
    const Record &record, qint64 generation, const QString &account_id, const QString &workspace_key)
{
    if (timer_context == nullptr)
        return;
    const std::weak_ptr<Impl> weak = weak_from_this();
    const QPointer<QObject> context = timer_context;
    // A negative delay is raised to 0, which still goes through the timer rather than calling the
    // enqueue method from inside the completion.
    agent_single_shot(std::max(0, dero_zaru_release_retry_ms), timer_context,
        [weak, context, record, generation, account_id, workspace_key] {
            const auto self = weak.lock();
            // Checked again because the account or workspace can change while the timer runs; the
            // enqueue method would otherwise capture the new identity for an old record.
            if (!self || context.isNull()
                || !self->dero_zaru_release_is_current(generation, account_id, workspace_key))
                return;
            self->enqueue_pending_dero_zaru_release(record);
        });
}

void AgentRelayRuntimeService::Impl::publish_dero_zaru_release_state()
{
    // The flag is derived from the set and not kept by hand. With two reservations pending and one
    // released, the completion clears the text, the set still holds one entry, and the text
    // becomes the releasing message again.
    state.dero_zaru_release_pending = !dero_zaru_releases_in_progress.isEmpty();
    if (state.dero_zaru_release_pending) {
        if (state.dero_zaru_release_status.isEmpty())
            state.dero_zaru_release_status = kReleasing;
    } else {
        state.dero_zaru_release_status.clear();
    }
    (void)publish_snapshot();
}

// Extends the reservations of sends that have not ended. Finished, failed and cancelled rows are
// left out so that their reservations are not prolonged.
void AgentRelayRuntimeService::Impl::renew_pending_dero_zaru_leases()
{
    QSet<QString> seen;
    for (const Record &record : state.relay_queue_records) {
        if (record.direction != DesktopTransferQueueDirection::send
            || record.state == DesktopTransferQueueState::completed
            || record.state == DesktopTransferQueueState::failed
            || record.state == DesktopTransferQueueState::cancelled)
            continue;
        if (!uses_dero_zaru(record))
            continue;
        const QString reservation = dero_zaru_reservation_id(record);
        // Several rows can name the same reservation; one request per pass is enough.
        if (reservation.isEmpty() || seen.contains(reservation))
            continue;
        seen.insert(reservation);
        const relay::RelayClientConfig config = dero_zaru_client_config();
        const QString team_id = team_id_of(record);
        // Computed before the job starts so that the log line carries a fingerprint and not the
        // queue id.
        const QString queue_fp = diagnostic_fingerprint(record.queue_id);
        if (worker_pool == nullptr)
            continue;
        (void)worker_pool->enqueue([config, reservation, team_id, queue_fp] {
            relay::RelayHttpClient client(config);
            relay::ReleaseFilePassAuthorizationRequest request;
            request.reservation_id = reservation;
            request.team_id = team_id;
            const relay::ReleaseFilePassAuthorizationResult result
                = client.renew_dero_zaru_authorization(request);
            // A failed renewal is only logged and the row stays as it is; a 409 is not logged at
            // all.
            if (!result.ok && result.http_status != 409)
                VF_LOG_WARNING("desktop_agent dero_zaru_pending_lease_renewal_failed queue_fp={} "
                               "http_status={} error_code={}",
                    queue_fp, result.http_status, diagnostic_text(result.error));
        });
    }
}

} // namespace vorlen::desktop::agent_detail
