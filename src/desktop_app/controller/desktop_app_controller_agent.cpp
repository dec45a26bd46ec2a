/*
 * Keeps the window's picture of the local agent in step with the agent process. A launch result
 * seeds the state, an asynchronous RPC client then reports connections, errors and events, and
 * snapshots are split into sections that update session, sign-in, relay, vault, queue, update and
 * resource fields. Sequence numbers decide whether a snapshot or event may still change anything,
 * and they restart with each new connection. A lost link first enters a timed grace period and
 * falls to the full disconnected state when that runs out. Workspace limits arriving in the relay
 * section can also resume a send that was waiting for them.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/transfers/desktop_agent_record_decoders.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_ipc/local_rpc_async_client.h"
#include "native_relay/governor/transfer_resource_limits.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

using namespace desktop_app_controller_detail;
using vorlen::desktop::ipc::LocalRpcAsyncClient;
using vorlen::desktop::ipc::RpcEvent;

namespace desktop_app_controller_detail {

// Failures that waiting will not cure: callers skip the reconnect grace and the start deadline for
// them. The test is a case-insensitive substring match, so the words in these texts are part of
// the contract between the transport and the controller.
bool agent_ipc_failure_requires_immediate_error(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.contains(QLatin1String("authentication"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("encryption"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("endpoint name is empty"), Qt::CaseInsensitive);
}

// Turns transport text into something fit for the window. Socket-level wording and empty text
// collapse into "not available", while text that matches no pattern passes through trimmed. The
// order matters: a message naming both authentication and encryption is reported as an
// authentication failure.
QString safe_agent_ipc_error(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.contains(QLatin1String("authentication"), Qt::CaseInsensitive))
        return QCoreApplication::translate("", "VorlenFile Agent IPC authentication failed.");
    if (trimmed.contains(QLatin1String("encryption"), Qt::CaseInsensitive))
        return QCoreApplication::translate("", "VorlenFile Agent IPC encryption failed.");
    if (trimmed.isEmpty() || trimmed.contains(QLatin1String("QLocalSocket"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("remote closed"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("IPC disconnected"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("IPC socket"), Qt::CaseInsensitive))
        return QCoreApplication::translate("", "VorlenFile Agent is not available.");
    return trimmed;
}

// Matches by substring without regard to case, so "ipc socket timed out" counts as a lost link.
// Empty text matches nothing and gives false.
bool agent_ipc_link_lost(const QString &text)
{
    const QString trimmed = text.trimmed();
    for (const char *lost : { "IPC disconnected", "IPC client stopped", "IPC authentication changed",
             "remote closed", "QLocalSocket", "IPC socket" })
        if (trimmed.contains(QLatin1String(lost), Qt::CaseInsensitive))
            return true;
    return false;
}

// Accepts numbers as well as decimal strings, since a 64-bit value may be sent as text. "42" gives
// 42, "42x" gives the fallback, and so do null, booleans and missing keys.
qint64 json_i64_value(const QJsonValue &value, qint64 fallback)
{
    // toInteger returns its argument when the number has no exact integer form, so 3.7 becomes 3
    // here and not the fallback.
    if (value.isDouble())
        return value.toInteger(static_cast<qint64>(value.toDouble()));
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : fallback;
    }
    return fallback;
}

QString fallback_error(const QString &text, const QString &fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

} // namespace desktop_app_controller_detail

// The name is stored trimmed, which lets applyAgentSnapshot compare it directly with a trimmed
// endpoint from the agent.
void DesktopAppController::setAgentEndpointName(const QString &name)
{
    m_agentEndpointName = name.trimmed();
}

// Seeds the state from the launch result before the asynchronous client exists. Apart from the
// missing-endpoint case, every outcome goes on to start that client, so a failed or pending launch
// can still turn into a connection later.
void DesktopAppController::initializeAgentStatus(vorlen::desktop::DesktopAgentStartupResult startup)
{
    setAgentEndpointName(startup.endpoint);
    if (m_agentEndpointName.isEmpty()) {
        m_agentConnected = false;
        m_agentReady = false;
        m_agentStarting = false;
        m_agentStatusText = tr("Agent unavailable");
        m_agentErrorText = tr("VorlenFile Agent is not configured.");
        emit agentStateChanged();
        return;
    }
    if (!startup.connected) {
        m_agentConnected = false;
        m_agentReady = false;
        // A pending launch is shown as starting and not as an error. The deadline timer bounds
        // that wait, and handleAgentStartDeadline turns it into a failure if no connection has
        // come.
        if (startup.start_pending) {
            m_agentStarting = true;
            m_agentStatusText = tr("Agent starting");
            m_agentErrorText.clear();
            m_agentStartDeadlineTimer.start();
        } else {
            m_agentStarting = false;
            m_agentStatusText = tr("Agent unavailable");
            m_agentErrorText
                = fallback_error(startup.error, tr("VorlenFile Agent is not available."));
        }
        emit agentStateChanged();
    } else if (startup.ipc_authenticated) {
        const QJsonObject &hello = startup.hello;
        m_agentConnected = true;
        // A hello without a "ready" key counts as ready, whereas applyAgentSnapshot reads a
        // missing key as not ready.
        m_agentReady = hello.value(QStringLiteral("ready")).toBool(true);
        m_agentStarting = false;
        m_agentStatusText = tr("Agent connected");
        m_agentErrorText.clear();
        m_agentVersion = hello.value(QStringLiteral("version")).toString(m_agentVersion);
        m_agentPid = json_i64_value(hello.value(QStringLiteral("pid")), m_agentPid);
        // A hello with both a sequence and a session section is a full snapshot and is applied as
        // one; anything less only supplies the version and pid read above.
        if (hello.contains(QStringLiteral("sequence")) && hello.contains(QStringLiteral("session")))
            applyAgentSnapshot(hello, json_i64_value(hello.value(QStringLiteral("sequence")), 0));
    } else {
        m_agentConnected = false;
        m_agentReady = false;
        m_agentStarting = false;
        m_agentStatusText = tr("Agent unavailable");
        // The word "authentication" is passed as a key: safe_agent_ipc_error recognises it and
        // returns the translated authentication message.
        m_agentErrorText = safe_agent_ipc_error(QStringLiteral("authentication"));
    }
    startAgentStatusClient();
}

// Can be called again, as retryAgentConnection does when no client was built. The client and its
// signal connections are made once, while the secret and endpoint are handed over on each call.
void DesktopAppController::startAgentStatusClient()
{
    if (m_agentEndpointName.trimmed().isEmpty())
        return;
    QString error;
    const QByteArray secret
        = vorlen::desktop::load_or_create_desktop_ipc_auth_secret(m_secureStore, &error);
    // Without a valid secret no client is created, so nothing retries by itself from here;
    // m_agentClient stays null if it was null before.
    if (!vorlen::desktop::ipc::ipc_auth_secret_is_valid(secret)) {
        setAgentDisconnected(fallback_error(error, tr("Agent authentication is not available.")));
        return;
    }
    // Connecting inside this guard keeps a second call from connecting the same slots twice, which
    // would run each handler twice per signal.
    if (!m_agentClient) {
        m_agentClient = std::make_unique<LocalRpcAsyncClient>(this);
        m_agentClient->set_reconnect_delays(250, 2500);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::connection_changed, this,
            &DesktopAppController::handleAgentConnectionChanged);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::request_finished, this,
            &DesktopAppController::handleAgentRequestFinished);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::request_pending_slow, this,
            [](const QString &method, const QString &request_id, qint64 elapsed_ms, int pending) {
                // The request id is logged as a fingerprint and not in full, which still lets
                // several lines about one request be matched.
                VF_LOG_WARNING("desktop_agent ipc_request_pending method={} request_fp={} "
                               "elapsed_ms={} pending={}",
                    method, vorlen::desktop::diagnostic_fingerprint(request_id), elapsed_ms,
                    pending);
            });
        connect(m_agentClient.get(), &LocalRpcAsyncClient::event_received, this,
            &DesktopAppController::handleAgentEvent);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::transport_error, this,
            &DesktopAppController::handleAgentTransportError);
    }
    // The secret goes in before start so that the first connection attempt can already use it.
    m_agentClient->set_auth_secret(secret);
    m_agentClient->start(m_agentEndpointName);
}

// A raised link is only half of a reconnect. m_agentReconnecting stays set and the grace timer
// keeps running until completeAgentReconnectSnapshot ends both, so an agent that connects but
// never answers still times out.
void DesktopAppController::handleAgentConnectionChanged(bool connected)
{
    if (connected) {
        // A restarted agent counts from the start again.
        m_agentConnectionSequence = 0;
        // The per-list sequences are reset together with the connection sequence, because a list
        // left at 900 would treat a new agent's update number 3 as old.
        m_relayTransferSequences = {};
        m_vaultTransferSequences = {};
        m_transferQueueSequences = {};
        m_agentStartDeadlineTimer.stop();
        if (m_agentReconnecting)
            m_agentReconnectSnapshotPending = true;
        // True as well when an earlier connection of the same reconnect is still waiting for its
        // snapshot, so the status text keeps saying "Reconnecting to agent".
        const bool resumed = m_agentReconnectSnapshotPending;
        bool changed = !m_agentConnected || m_agentStarting;
        m_agentConnected = true;
        // Readiness seen on the old link says nothing about the new one, so it is withdrawn until
        // a snapshot confirms it.
        if (resumed && m_agentReady) {
            m_agentReady = false;
            changed = true;
        }
        m_agentStarting = false;
        const QString status = resumed ? tr("Reconnecting to agent") : tr("Agent connected");
        changed |= m_agentStatusText != status || !m_agentErrorText.isEmpty();
        m_agentStatusText = status;
        m_agentErrorText.clear();
        if (changed)
            emit agentStateChanged();
        requestAgentSubscribe();
        return;
    }
    // An authentication or encryption error already on display explains more than the disconnect
    // that follows it, so it is left in place.
    if (agent_ipc_failure_requires_immediate_error(m_agentErrorText))
        return;
    // A link that had worked gets the grace period. A first start that never connected waits for
    // its deadline timer, and with neither under way the disconnect is reported at once.
    if (m_agentConnected || m_agentReconnecting)
        beginAgentReconnectGrace(false);
    else if (m_agentStarting)
        return;
    else
        setAgentDisconnected(tr("VorlenFile Agent disconnected."));
}

// The last non-empty text is remembered even when nothing is shown, because
// handleAgentStartDeadline uses it as the reason once the start has run out of time.
void DesktopAppController::handleAgentTransportError(const QString &message)
{
    const QString m = message.trimmed();
    if (!m.isEmpty())
        m_lastAgentTransportError = m;
    if (agent_ipc_failure_requires_immediate_error(m)) {
        setAgentDisconnected(safe_agent_ipc_error(m));
        return;
    }
    // During a first start or a grace period m_agentStarting is true and m_agentConnected false,
    // so repeated connection errors change nothing visible and the running timer decides the
    // outcome.
    if (!m.isEmpty() && (!m_agentStarting || m_agentConnected)) {
        if (m_agentConnected || m_agentReconnecting)
            beginAgentReconnectGrace(false);
        else
            setAgentDisconnected(safe_agent_ipc_error(m));
    }
}

void DesktopAppController::handleAgentStartDeadline()
{
    // Only the start from the launch result ends here; a reconnect has its own grace.
    if (m_agentConnected || m_agentReconnecting || !m_agentStarting)
        return;
    // If no error was ever recorded the text is empty, and setAgentDisconnected turns that into
    // "not available".
    setAgentDisconnected(m_lastAgentTransportError);
}

// The stored request id doubles as a guard, so one subscription is outstanding at a time.
// beginAgentReconnectGrace clears it, otherwise an answer lost with the old link would block
// subscribing on the new one.
void DesktopAppController::requestAgentSubscribe()
{
    if (!agentClientConnected() || !m_subscribeRequestId.isEmpty())
        return;
    m_subscribeRequestId = m_agentClient->send_request(QStringLiteral("agent.subscribe"), {});
}

// Moves a working or retried link into the "Reconnecting to agent" state without dropping pending
// requests or vault state; that heavier cleanup belongs to setAgentDisconnected.
void DesktopAppController::beginAgentReconnectGrace(bool reconnectNow)
{
    // Must come before m_agentConnected is cleared below, since noteAgentLinkLost records the pid
    // only while that flag is still set.
    noteAgentLinkLost();
    bool changed = false;
    // The timer starts on the first loss only. Further failures during the same grace period do
    // not extend it, so a flapping link still reaches the timeout.
    if (!m_agentReconnecting) {
        m_agentReconnecting = true;
        m_agentReconnectGraceTimer.start();
        changed = true;
    }
    m_subscribeRequestId.clear();
    // If the link drops again before its snapshot came, the wait is cancelled here, and
    // handleAgentConnectionChanged sets it again on the next connection because
    // m_agentReconnecting is still true.
    m_agentReconnectSnapshotPending = false;
    changed |= m_agentConnected || m_agentReady || !m_agentStarting;
    m_agentConnected = false;
    m_agentReady = false;
    m_agentStarting = true;
    const QString status = tr("Reconnecting to agent");
    changed |= m_agentStatusText != status || !m_agentErrorText.isEmpty();
    m_agentStatusText = status;
    m_agentErrorText.clear();
    if (changed)
        emit agentStateChanged();
    if (reconnectNow && m_agentClient)
        m_agentClient->reconnect_now();
}

// A timeout that was already queued when the reconnect succeeded finds m_agentReconnecting false
// and does nothing.
void DesktopAppController::handleAgentReconnectGraceTimeout()
{
    if (!m_agentReconnecting)
        return;
    m_agentReconnecting = false;
    m_agentReconnectSnapshotPending = false;
    setAgentDisconnected(tr("The VorlenFile Agent is taking longer than expected to reconnect."));
}

// Ends the grace period once the new link has delivered. The pending flag is set only after a
// connection, so a call while the link is still down leaves the timer running.
void DesktopAppController::completeAgentReconnectSnapshot()
{
    if (!m_agentReconnectSnapshotPending)
        return;
    m_agentReconnecting = false;
    m_agentReconnectSnapshotPending = false;
    m_agentReconnectGraceTimer.stop();
    // Vault navigation, folder-upload preparation and the busy mark may be left over from before
    // the drop, and the window would go on waiting on them if they survived the reconnect.
    clearVaultNavigationState(true, true);
    clearVaultFolderUploadPreparing(true);
    setVaultActionBusy(false);
    emit agentStateChanged();
}

// Starts the grace period first so the window shows progress at once. The client may not exist if
// startAgentStatusClient found no valid secret, and in that case the whole startup is tried again.
void DesktopAppController::retryAgentConnection()
{
    if (m_agentEndpointName.trimmed().isEmpty())
        return;
    beginAgentReconnectGrace(false);
    if (m_agentClient)
        m_agentClient->reconnect_now();
    else
        startAgentStatusClient();
}

// The full teardown: timers stop, pending requests are forgotten, loading and busy marks are
// lifted, and the agent state is set last. Request ids have to be cleared because several of them
// also act as locks, such as the ones that keep snapshots from overwriting a setting being saved.
void DesktopAppController::setAgentDisconnected(const QString &rawMessage)
{
    noteAgentLinkLost();
    m_agentReconnectGraceTimer.stop();
    m_agentStartDeadlineTimer.stop();

    // Receives are treated apart from other requests: the agent may have accepted the download
    // before the link went, so the user is told that the outcome is unknown.
    if (!m_relayBeginReceiveRequestId.isEmpty())
        abandonRelayBeginReceive();
    if (!m_relayBundleReceiveRequestId.isEmpty())
        abandonRelayBundleReceive();

    m_teamsRefreshWorkspacesRequestId.clear();
    m_teamsSelectWorkspaceRequestId.clear();
    m_teamsRefreshMembersRequestId.clear();
    m_teamsRefreshVaultAccessRequestId.clear();
    m_teamsActionRequestId.clear();

    // Taken before the ids are cleared below, because the settings signal is sent at the very end,
    // when the ids no longer show that anything was pending.
    const bool settingPending
        = !m_powerRequestId.isEmpty() || !m_syncPauseSettingRequestId.isEmpty();

    // Clearing the id lets snapshots write the limits again. The error is marked as coming from a
    // request so that the next supported report removes it in applyAgentTransferResources.
    if (!m_transferResourcesRequestId.isEmpty()) {
        m_transferResourcesRequestId.clear();
        m_transferResourcesErrorFromRequest = true;
        m_transferResourcesError = tr("Reconnect to confirm transfer settings.");
        emit transferResourcesChanged();
    }

    m_powerRequestId.clear();
    m_syncPauseSettingRequestId.clear();
    m_relayContextRequests.clear();
    m_relayContextRequestId.clear();
    m_relayContextLoading = false;
    // The limits values themselves stay, but without this flag they no longer count as loaded, and
    // a retry is scheduled to fetch them again.
    m_relayLimitsLoaded = false;
    scheduleRelayProductContextRetry();
    m_relayContextError = tr("VorlenFile Agent is not available.");

    clearRelayFilePassConfirmation();
    clearRelayFilePassPurchaseState();
    setTeamsLoading(false);
    setTeamMembersLoading(false);
    setTeamVaultAccessLoading(false);
    setTeamsActionBusy(false);
    clearPendingVaultShareLinkResolutions();

    m_vaultRequestIds.clear();
    m_vaultMoveDestinationRequestIds.clear();
    m_vaultMoveDestinationRequestId.clear();
    m_vaultMoveRequestId.clear();
    m_vaultSettingsSaveRequestId.clear();
    m_vaultRefreshRequestId.clear();
    m_vaultSelectWorkspaceRequests.clear();
    m_vaultSelectWorkspaceRequestId.clear();
    m_vaultRefreshDomains.clear();
    m_vaultRefreshReason.clear();
    m_vaultRefreshForce = false;
    m_vaultRefreshShowLoading = false;
    clearVaultNavigationState(true, false);
    clearVaultFolderUploadPreparing(true);
    setVaultLoading(false);
    setVaultShareLinksLoading(false);
    setVaultAdminLoading(false);
    setVaultActionBusy(false);

    const QString message = safe_agent_ipc_error(rawMessage);
    const QString error = message.isEmpty() ? tr("VorlenFile Agent is not available.") : message;
    const QString status = tr("Agent unavailable");
    // Has to be worked out before the fields below are overwritten. A repeated disconnect with the
    // same message then sends no second agentStateChanged.
    const bool changed = m_agentReconnecting || m_agentConnected || m_agentReady || m_agentStarting
        || m_agentStatusText != status || m_agentErrorText != error;
    m_agentReconnecting = false;
    m_agentReconnectSnapshotPending = false;
    m_agentConnected = false;
    m_agentReady = false;
    m_agentStarting = false;
    m_agentStatusText = status;
    m_agentErrorText = error;
    if (changed)
        emit agentStateChanged();
    if (settingPending)
        emit appSettingsChanged();
}

void DesktopAppController::noteAgentLinkLost()
{
    // A second drop before any snapshot keeps the first recorded pid, so the comparison in
    // noteAgentProcess is still made against the agent last known.
    if (m_agentConnected && !m_agentLostPid)
        m_agentLostPid = m_agentPid;
}

// Only the first snapshot after a lost link can tell a new agent from the one that was lost.
void DesktopAppController::noteAgentProcess(qint64 pid)
{
    if (!m_agentLostPid)
        return;
    // The exchange empties the record, so the check runs once per lost link. With 4120 lost, a
    // snapshot from pid 4120 is the same agent, while 4188, or 0 for a snapshot without a pid, is
    // handled as a new one.
    const qint64 lost = *std::exchange(m_agentLostPid, std::nullopt);
    if (pid != 0 && pid == lost)
        return;
    // A new agent holds only what it restored, and has been asked for nothing yet.
    m_vaultRefreshRequestedAt.clear();
    // Picked up by applyAgentSessionSnapshot, which runs after this within the same snapshot and
    // then refreshes the teams data even though the account did not change.
    m_agentRestartRefreshPending = true;
}

// A receive admission whose answer was lost with the link: its outcome is unknown.
void DesktopAppController::abandonRelayBeginReceive()
{
    // The id and link are dropped and nothing is sent again, because a repeat could admit the same
    // download twice.
    m_relayBeginReceiveRequestId.clear();
    m_relayBeginReceiveLink.clear();
    setRelayReceiveError(tr("Download admission is unknown after reconnecting. Check the "
                            "transfer list before retrying."));
    emit relayStateChanged();
}

void DesktopAppController::abandonRelayBundleReceive()
{
    m_relayBundleReceiveRequestId.clear();
    m_relayBundleReceiveLink.clear();
    // A bundle receive can also have left the metadata step busy or retrying, so those marks are
    // lifted along with the request.
    m_relayDownloadMetadataRetrying = false;
    setRelayDownloadMetadataBusy(false);
    setRelayReceiveError(tr("Batch download admission is unknown after reconnecting. Check "
                            "the transfer list before retrying."));
    emit relayStateChanged();
}

// Snapshots and events.

// Events wait behind pending answers, so one can arrive after a newer snapshot was applied.
bool DesktopAppController::agentEventIsStale(qint64 sequence) const
{
    // An event without a positive number is never stale, and an equal number still counts as
    // current. With 40 applied, 39 is dropped while 40 and 41 go through.
    return sequence > 0 && sequence < m_agentConnectionSequence;
}

void DesktopAppController::handleAgentEvent(const RpcEvent &event)
{
    const QString &name = event.event;
    const bool snapshot = name == QLatin1String("agent.snapshotChanged");
    const bool queue = name == QLatin1String("agent.transferQueueChanged");
    const bool relay = name == QLatin1String("agent.relayTransfersChanged");
    const bool vault = name == QLatin1String("agent.vaultTransfersChanged");
    // Events with other names are ignored, so an agent that sends additional kinds does not
    // disturb the window.
    if (!snapshot && !queue && !relay && !vault)
        return;
    if (agentEventIsStale(event.sequence)) {
        VF_LOG_DEBUG("desktop_agent stale_event event={} sequence={} applied={}", name,
            event.sequence, m_agentConnectionSequence);
        // A late queue change is not applied as a whole, but its payload is still searched for
        // removals, so that an entry it ends does not linger in the queue.
        if (queue)
            applyLateTransferQueueDeltaRemovals(event.payload);
        return;
    }
    if (snapshot)
        applyAgentSnapshot(event.payload, event.sequence);
    else if (queue)
        applyAgentTransferQueueDelta(event.payload, event.sequence);
    else if (relay)
        applyAgentRelayTransfersDelta(event.payload, event.sequence);
    else
        applyAgentVaultTransfersDelta(event.payload, event.sequence);
}

// Applies one full report, whether from the startup hello or from an event. It first settles the
// connection fields, then hands the sections on, and sends agentStateChanged last, when the
// sections have been applied.
void DesktopAppController::applyAgentSnapshot(const QJsonObject &snapshot, qint64 sequence)
{
    if (snapshot.isEmpty())
        return;
    const qint64 snapshotSequence
        = json_i64_value(snapshot.value(QStringLiteral("sequence")), sequence);
    // The number may come with the event, in the payload, or both, and the larger one counts. An
    // event numbered 12 with a payload numbered 15 is 15, which makes it older if 20 has been
    // applied. Without a positive number a snapshot is never older.
    const qint64 effective = std::max(sequence, snapshotSequence);
    // The answer to agent.subscribe is read from the agent's last stored snapshot on its control
    // thread, so a newer snapshot event can reach the window first, and the client holds events
    // behind a pending answer only for so long. Such an older one still shows the agent is
    // there, but changes nothing the newer one set: a section of it would put back older state
    // (a Vault Sync status, an ended transfer) that nothing may replace for a long time.
    const bool older = effective > 0 && effective < m_agentConnectionSequence;
    // An older snapshot can raise readiness but not withdraw it: if the window is already ready,
    // an older "ready": false leaves it so.
    const bool ready
        = snapshot.value(QStringLiteral("ready")).toBool(false) || (older && m_agentReady);
    const QString endpoint
        = snapshot.value(QStringLiteral("endpoint")).toString(m_agentEndpointName);
    const QString version = snapshot.value(QStringLiteral("version")).toString();
    const qint64 pid = json_i64_value(snapshot.value(QStringLiteral("pid")), 0);
    const QString state = snapshot.value(QStringLiteral("state"))
                              .toString(ready ? QStringLiteral("ready") : QString());

    bool changed = false;
    changed |= !m_agentConnected || m_agentStarting || m_agentReady != ready;
    m_agentConnected = true;
    m_agentStarting = false;
    m_agentReady = ready;
    // Read before noteAgentProcess below, which empties m_agentLostPid; afterwards the first
    // snapshot of a new link could not be told from later ones.
    const bool firstOfLink = m_agentLostPid.has_value();
    if (!older) {
        // An empty endpoint is ignored, so a snapshot cannot erase the name that the next
        // startAgentStatusClient call connects to.
        if (!endpoint.trimmed().isEmpty() && endpoint.trimmed() != m_agentEndpointName) {
            setAgentEndpointName(endpoint);
            changed = true;
        }
        noteAgentProcess(pid);
        changed |= m_agentVersion != version || m_agentPid != pid;
        m_agentVersion = version;
        m_agentPid = pid;
        // This is the last number seen from the agent, and unlike m_agentConnectionSequence it is
        // not reset when a connection comes up.
        if (effective > 0 && m_agentLastSequence != effective) {
            m_agentLastSequence = effective;
            changed = true;
        }
    }
    const QString status = ready ? tr("Agent ready") : tr("Agent starting");
    if (m_agentStatusText != status) {
        m_agentStatusText = status;
        changed = true;
    }
    if (!m_agentErrorText.isEmpty()) {
        m_agentErrorText.clear();
        changed = true;
    }
    // The maximum keeps an older snapshot from lowering the mark, which would let stale events
    // through again.
    m_agentConnectionSequence = std::max(m_agentConnectionSequence, effective);
    if (older) {
        VF_LOG_DEBUG("desktop_agent older_snapshot sequence={} applied={}", effective,
            m_agentConnectionSequence);
    } else if (!state.isEmpty()) {
        VF_LOG_DEBUG("desktop_agent snapshot state={} sequence={} ready={} pid={}", state,
            m_agentLastSequence, m_agentReady, m_agentPid);
    }

    if (!older)
        applyAgentSnapshotSections(snapshot, firstOfLink, effective);
    // Until an answer verifies them, every snapshot asks for the Cloud options again: the
    // first ask may come before sign-in or before the service answers.
    if (!m_relayCloudOptionsVerified)
        relayRefreshCloudOptions();

    if (changed)
        emit agentStateChanged();
}

// The order is significant. The session section comes before teams and vault because a sign-out
// clears their state, which would wipe freshly applied data if it ran after them. It also comes
// before auth, so its check for a sign-in under way sees the auth fields of the previous report.
void DesktopAppController::applyAgentSnapshotSections(
    const QJsonObject &snapshot, bool firstOfLink, qint64 sequence)
{
    // A missing key and a value that is not an object both give an empty object, which the callers
    // below read as "nothing reported" and leave the current state alone.
    const auto section = [&](const char *key) {
        return snapshot.value(QLatin1String(key)).toObject();
    };
    if (const QJsonObject s = section("session"); !s.isEmpty())
        applyAgentSessionSnapshot(s);
    if (const QJsonObject s = section("auth"); !s.isEmpty())
        applyAgentAuthSnapshot(s);
    if (const QJsonObject s = section("teams"); !s.isEmpty())
        applyAgentTeamsSnapshot(s);
    if (const QJsonObject s = section("relay"); !s.isEmpty())
        applyAgentRelaySnapshot(s, sequence);
    if (const QJsonObject s = section("vault"); !s.isEmpty())
        applyAgentVaultSnapshot(s, sequence);
    if (const QJsonObject s = section("transfer_queue"); !s.isEmpty())
        applyAgentTransferQueueSnapshot(s, firstOfLink, sequence);
    if (const QJsonObject s = section("updates"); !s.isEmpty())
        applyAgentUpdatesSnapshot(s);
    // Passed on even when empty, unlike the other sections: a snapshot without it means that
    // resource limits are not supported, and the setting has to be switched off.
    applyAgentTransferResources(section("transfer_resources"));
    if (const QJsonObject s = section("power"); !s.isEmpty())
        applyAgentPowerSnapshot(s);
}

// Updates the resolver's active session first, then the window's account and sign-in state, and
// finally starts the refreshes that a new session needs. Until the agent has finished restoring
// its session, nothing beyond the resolver is touched.
void DesktopAppController::applyAgentSessionSnapshot(const QJsonObject &section)
{
    const bool restoreChecked = section.value(QStringLiteral("restore_checked")).toBool();
    const bool signedInValue = section.value(QStringLiteral("signed_in")).toBool();
    const bool authStale = section.value(QStringLiteral("auth_stale")).toBool();
    const bool hasActiveSession = section.value(QStringLiteral("has_active_session")).toBool();
    const QString email = section.value(QStringLiteral("account_email")).toString().trimmed();
    const QString error = section.value(QStringLiteral("error")).toString().trimmed();

    using vorlen::desktop::DesktopActiveSession;
    // Captured before the override below changes the resolver, so that the old and new sessions
    // can be compared further down.
    const std::optional<DesktopActiveSession> before
        = m_resolver ? m_resolver->active_session() : std::nullopt;
    if (m_resolver) {
        // An absent active session clears the override only once the restore is done; before that,
        // absence just means the agent does not know yet.
        if (hasActiveSession)
            m_resolver->set_active_session_override(
                vorlen::desktop::desktop_active_session_from_safe_json(
                    section.value(QStringLiteral("active")).toObject()));
        else if (restoreChecked)
            m_resolver->set_active_session_override(std::nullopt);
    }
    if (!restoreChecked)
        return;
    m_sessionRestoreChecked = true;

    // A signed-out report never interrupts a sign-in under way, except the user's own sign-out.
    if (!signedInValue
        && (m_authBusy || m_browserVerificationPending || !m_authFlow.isEmpty())
        && !m_signOutAcknowledged) {
        // Returning here leaves m_signedIn, the account email and the restart refresh flag
        // untouched, so a later session report can still act on them.
        refreshBrowserRouterFromResolver(false);
        return;
    }

    const std::optional<DesktopActiveSession> after
        = m_resolver ? m_resolver->active_session() : std::nullopt;
    bool sessionChanged = before.has_value() != after.has_value();
    // With a session on both sides, a change of account, vertical, base URL or staleness counts as
    // a new session. Gaining or losing a session was already caught by the line above.
    if (before && after)
        sessionChanged = before->global_account_guid != after->global_account_guid
            || before->home_vertical != after->home_vertical
            || before->current_vertical != after->current_vertical
            || before->app_base_url != after->app_base_url
            || before->api_base_url != after->api_base_url
            || before->auth_stale != after->auth_stale;
    if (sessionChanged) {
        // Purchase and cloud transfer state belong to the session they were loaded under, so they
        // are dropped even when the email stays the same.
        clearRelayFilePassPurchaseState();
        invalidateCloudTransferManagementState(true);
        emit relayStateChanged();
    }

    // Both old values must be read before the setters run, since the refresh decision below
    // compares against them.
    const bool wasSignedIn = m_signedIn;
    const QString previousEmail = m_accountEmail;
    setAccountEmail(email);
    // A stale login is treated as signed out, although the agent still reports the account, and
    // gets its own "Sign in required" text.
    const bool signedIn = signedInValue && !authStale;
    setSignedIn(signedIn);
    refreshBrowserRouterFromResolver(signedIn);

    if (signedIn)
        setStatusText(error.isEmpty() ? tr("Signed in") : error);
    else if (authStale)
        setStatusText(tr("Sign in required"));
    else
        setStatusText(error.isEmpty() ? tr("Signed out") : error);

    // A restarted agent is asked for what the window shows, as after a sign-in.
    const bool restarted = std::exchange(m_agentRestartRefreshPending, false);
    // Snapshots repeat the session section, so the refresh is limited to a real change: a new
    // sign-in, another email, a changed session or a restarted agent.
    if (signedIn
        && (!wasSignedIn || m_accountEmail != previousEmail || sessionChanged || restarted))
        refreshTeamsAfterAuth();
    // The exchange is evaluated first, so the wish to ask again is used up here even if the user
    // is signed out or the transfers view is hidden.
    if (std::exchange(m_cloudLinksAskAgain, false) && signedIn && m_cloudTransfersVisible)
        cloudLinksRefresh();
}

void DesktopAppController::setAccountEmail(const QString &email)
{
    const QString trimmed = email.trimmed();
    if (trimmed == m_accountEmail)
        return;
    // Stored before the cleanup and the signals, so that listeners reading the email during
    // accountIdentityChanged get the new one.
    m_accountEmail = trimmed;
    clearRelayFilePassPurchaseState();
    invalidateCloudTransferManagementState(true);
    emit accountIdentityChanged();
    emit relayStateChanged();
}

// Does nothing when the value is unchanged, so repeated snapshots do not clear any state. Going to
// false also empties the account email and the teams and vault state.
void DesktopAppController::setSignedIn(bool value)
{
    if (value == m_signedIn)
        return;
    // Set before the cleanup below, because setAccountEmail sends signals of its own and listeners
    // should already see the new sign-in state then.
    m_signedIn = value;
    clearRelayFilePassPurchaseState();
    invalidateCloudTransferManagementState(true);
    if (!value) {
        setAccountEmail(QString());
        clearTeamsState();
        clearVaultState();
    }
    emit signedInChanged();
    emit teamsStateChanged();
    emit relayStateChanged();
    emit vaultStateChanged();
}

// Copies the agent's sign-in progress into the window and opens the browser when the agent asks
// for it. Changes are gathered so that authStateChanged goes out once, after all fields are in
// place.
void DesktopAppController::applyAgentAuthSnapshot(const QJsonObject &section)
{
    bool changed = false;
    const auto assign = [&changed](auto &field, const auto &value) {
        if (field == value)
            return;
        field = value;
        changed = true;
    };

    const QString state = section.value(QStringLiteral("state")).toString().trimmed();
    const bool finalState
        = state == QLatin1String("signed_in") || state == QLatin1String("signed_out");
    // A state such as "signed_in" has no registration prefix and therefore blanks the registration
    // state.
    assign(m_registrationState,
        state.startsWith(QLatin1String("registration_")) ? state : QString());

    const QString flow = section.value(QStringLiteral("flow_id")).toString().trimmed();
    // An empty flow id ends the flow only together with a final state. In between it is ignored,
    // because a non-empty m_authFlow is what keeps a signed-out report from interrupting the
    // sign-in.
    if (flow != m_authFlow && (!flow.isEmpty() || finalState))
        assign(m_authFlow, flow);

    setAuthBusy(section.value(QStringLiteral("busy")).toBool());
    setAuthError(section.value(QStringLiteral("error")).toString().trimmed());

    const QString statusText = section.value(QStringLiteral("status_text")).toString().trimmed();
    if (!statusText.isEmpty())
        setStatusText(statusText);

    assign(m_browserVerificationPending,
        section.value(QStringLiteral("browser_verification_pending")).toBool());
    assign(m_verificationFallbackVisible,
        section.value(QStringLiteral("verification_fallback_visible")).toBool());
    assign(m_mfaRequired, section.value(QStringLiteral("mfa_required")).toBool());

    QStringList methods;
    for (const QJsonValue &value : section.value(QStringLiteral("mfa_methods")).toArray()) {
        const QString method = value.toString().trimmed();
        if (!method.isEmpty())
            methods.append(method);
    }
    assign(m_mfaMethods, methods);

    // A challenge the URL rule refuses is no challenge: never shown as ready, never opened.
    QUrl challenge(
        section.value(QStringLiteral("challenge_url")).toString().trimmed(), QUrl::TolerantMode);
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    if (!challenge.isEmpty() && !vorlen::desktop::desktop_url_is_allowed(challenge, allowLocalHttp))
        challenge = QUrl();
    // The comparison uses the fully encoded form, so the same address parsed again from the next
    // snapshot does not count as a change.
    if (challenge.toString(QUrl::FullyEncoded) != m_challengeUrl.toString(QUrl::FullyEncoded)) {
        m_challengeUrl = challenge;
        changed = true;
    }

    const int token = static_cast<int>(
        json_i64_value(section.value(QStringLiteral("browser_open_token")), 0));
    // The token makes opening a one-time action: snapshots repeat it, and only a new positive
    // value opens the browser. If the challenge is missing or refused the token is not recorded,
    // so a later report with a valid URL can still use it.
    if (token > 0 && token != m_lastBrowserOpenToken && m_challengeUrl.isValid()) {
        // Recorded before the attempt, so a browser that fails to open is not tried again with
        // every snapshot; the fallback link is offered instead.
        m_lastBrowserOpenToken = token;
        changed = true;
        if (!openBrowserUrlForInteraction(m_challengeUrl, tr("Continue in your browser"),
                tr("Complete browser verification in the browser window that just opened."))) {
            m_verificationFallbackVisible = true;
            setAuthError(tr("Could not open your browser. Use the verification link to continue."));
        }
    }

    if (finalState && m_browserInteractionPromptVisible)
        hideBrowserInteractionPrompt();
    if (changed)
        emit authStateChanged();
}

void DesktopAppController::applyAgentRelaySnapshot(const QJsonObject &section, qint64 sequence)
{
    // The agent repeats its own error in every snapshot; only a change of it replaces the line,
    // so a refusal the window showed meanwhile is not wiped by the next unrelated publication.
    const QString agentError = section.value(QStringLiteral("error")).toString();
    if (agentError != m_relayAgentError) {
        m_relayAgentError = agentError;
        m_relayError = agentError;
    }
    // While a download is being prepared the window holds its own receive error, and the agent's
    // value would overwrite it.
    if (!m_relayDownloadPreparing)
        m_relayReceiveError = section.value(QStringLiteral("receive_error")).toString();
    m_relayFilePassReleasePending
        = section.value(QStringLiteral("dero_zaru_release_pending")).toBool();
    m_relayFilePassReleaseStatus
        = section.value(QStringLiteral("dero_zaru_release_status")).toString().trimmed();
    // During preparation the agent's busy flags are taken only while a metadata request is
    // outstanding; otherwise they would replace the window's own progress marks.
    if (!m_relayDownloadPreparing || !m_relayDownloadMetadataRequestId.isEmpty()) {
        m_relayDownloadMetadataBusy
            = section.value(QStringLiteral("download_metadata_busy")).toBool();
        m_relayDownloadMetadataRetrying
            = section.value(QStringLiteral("download_metadata_retrying")).toBool();
    }
    if (const QJsonValue context = section.value(QStringLiteral("product_context"));
        context.isObject())
        applyAgentRelayProductContext(context.toObject());

    const bool listed
        = installRelayTransferList(section.value(QStringLiteral("transfers")).toArray(), sequence);
    const QString focus = refreshRelayTransfersFromMirror();
    // The fallback covers a snapshot that lacks the count: for the total it is the size of the
    // mirrored list, for the others zero.
    const auto count = [&](const char *key, qint64 fallback) {
        return static_cast<int>(json_i64_value(section.value(QLatin1String(key)), fallback));
    };
    // A newer delta's counts are the newer word.
    if (listed && !m_relayTransferSequences.deltaNewerThan(sequence))
        setRelayCounts(count("transfer_count", m_relayTransfersByKey.size()),
            count("active_count", 0), count("completed_count", 0), count("failed_count", 0));
    emit relayStateChanged();
    // Sent after relayStateChanged, so a view asked to focus a transfer has already been told
    // about the updated list.
    if (!focus.isEmpty())
        emit relayTransferFocusRequested(focus);
    requestTransferQueueModelRefresh(true);
}

// Most values are replaced outright, so a missing flag turns false and a missing text becomes
// empty. Update support and the details of the install method keep their current value when the
// report leaves them out.
void DesktopAppController::applyAgentUpdatesSnapshot(const QJsonObject &section)
{
    const auto flag = [&](const char *key, bool fallback = false) {
        return section.value(QLatin1String(key)).toBool(fallback);
    };
    const auto count = [&](const char *key) {
        // Negative counts are raised to zero, so a reported -1 reads as 0 bytes.
        const qint64 value = json_i64_value(section.value(QLatin1String(key)), 0);
        return value < 1 ? qint64(0) : value;
    };
    const auto text = [&](const char *key) { return section.value(QLatin1String(key)).toString(); };
    // Distinguishes absent from empty: a missing or non-string value keeps the current text, while
    // an empty string clears it.
    const auto kept = [&](const char *key, const QString &current) {
        const QJsonValue value = section.value(QLatin1String(key));
        return value.isString() ? value.toString().trimmed() : current;
    };

    m_updateSupported = flag("supported", m_updateSupported);
    m_updateChecking = flag("checking");
    m_updateDownloading = flag("downloading");
    m_updateAvailable = flag("available");
    m_updateMandatory = flag("mandatory");
    m_updateHardGateActive = flag("hard_gate_active");
    m_updateRequiredVersionCode = count("required_version_code");
    m_updateReadyToInstall = flag("ready_to_install");
    m_updateWindowsMsi = flag("windows_msi_install");
    m_updateWaitingForIdle = flag("waiting_for_idle");
    // For other install methods the installing flag is not taken from the agent, and whatever the
    // window last set stays in force.
    if (m_updateWindowsMsi)
        m_updateInstalling = flag("installing");
    m_updateBytesReceived = count("bytes_received");
    m_updateBytesTotal = count("bytes_total");
    m_updateLatestVersion = text("latest_version");
    // Release notes open in the browser: a link the URL rule refuses is not kept.
    const QString notes = text("release_notes_url");
    const bool allowLocalHttp = m_resolver && m_resolver->config().allow_local_http;
    m_updateReleaseNotesUrl
        = !notes.isEmpty() && vorlen::desktop::desktop_url_is_allowed(QUrl(notes), allowLocalHttp)
        ? notes
        : QString();
    m_updateStatusText = text("status_text");
    m_updateError = text("error");
    m_updateStagedFilePath = text("staged_file_path");
    m_updateStagedFileName = text("staged_filename");
    m_updateInstallMethod = kept("install_method", m_updateInstallMethod);
    m_updatePackageManager = kept("package_manager", m_updatePackageManager);
    m_updateUpgradeCommand = kept("upgrade_command", m_updateUpgradeCommand);
    m_updateSetupCommand = kept("setup_command", m_updateSetupCommand);
    m_updateCanLaunchPackageManager
        = flag("can_launch_package_manager", m_updateCanLaunchPackageManager);
    // The asset describes one particular update and must not outlive the report that this update
    // is available.
    if (!m_updateAvailable)
        m_updateAsset.reset();
    emit updateStateChanged();
}

void DesktopAppController::applyAgentTransferResources(const QJsonObject &section)
{
    // The limits the user just chose are not overwritten by an older report.
    if (!m_transferResourcesRequestId.isEmpty())
        return;
    const auto limits = vorlen::native::TransferResourceLimits::from_json(
        section.value(QStringLiteral("limits")).toObject());
    const qint64 available
        = json_i64_value(section.value(QStringLiteral("available_cpu_workers")), 0);
    // Support needs the agent's own flag, valid limits and a worker count from 1 up to the
    // maximum. A report with 0 available workers switches the setting off even if "supported" is
    // true.
    const bool supported = section.value(QStringLiteral("supported")).toBool() && available >= 1
        && available <= vorlen::native::TransferResourceLimits::max_cpu_workers && limits;
    const bool supportedChanged = supported != m_transferResourcesSupported;
    m_transferResourcesSupported = supported;
    // The last known numbers are kept when support goes away, and since setTransferResourceLimits
    // checks the flag they cannot be acted on meanwhile.
    if (!supported) {
        if (supportedChanged)
            emit transferResourcesChanged();
        return;
    }
    bool changed = supportedChanged;
    // Only an error left by a lost request is cleared, because this report now confirms which
    // limits apply. Errors of another origin stay.
    if (m_transferResourcesErrorFromRequest) {
        m_transferResourcesErrorFromRequest = false;
        m_transferResourcesError.clear();
        changed = true;
    }
    const int workers = limits->cpu_workers;
    const int percent = limits->memory_percent;
    const int availableWorkers = static_cast<int>(available);
    changed |= m_transferCpuWorkers != workers || m_transferMemoryPercent != percent
        || m_transferAvailableCpuWorkers != availableWorkers;
    m_transferCpuWorkers = workers;
    m_transferMemoryPercent = percent;
    m_transferAvailableCpuWorkers = availableWorkers;
    if (changed)
        emit transferResourcesChanged();
}

void DesktopAppController::applyAgentPowerSnapshot(const QJsonObject &section)
{
    // While a change is waiting for its answer, a snapshot may still carry the old value and would
    // flip the switch back.
    if (!m_powerRequestId.isEmpty())
        return;
    const QJsonValue value = section.value(QStringLiteral("prevent_sleep_enabled"));
    if (!value.isBool() || value.toBool() == m_appSettingPreventSleepDuringTransfers)
        return;
    m_appSettingPreventSleepDuringTransfers = value.toBool();
    emit appSettingsChanged();
}

// Returns true when the request was sent, not when the agent has accepted it. The displayed limits
// are left alone here.
bool DesktopAppController::setTransferResourceLimits(int cpu_workers, int memory_percent)
{
    const vorlen::native::TransferResourceLimits limits { cpu_workers, memory_percent };
    // One change may be in flight at a time, and the worker count is checked against this machine
    // as well: with 8 available, 9 is refused even if it is within the general limits.
    if (!m_agentReady || !agentClientConnected() || !m_transferResourcesSupported
        || !m_transferResourcesRequestId.isEmpty() || !limits.valid()
        || cpu_workers > m_transferAvailableCpuWorkers)
        return false;
    const QString id
        = sendAgentRequest(QStringLiteral("transfers.resources.setLimits"), limits.to_json());
    if (id.isEmpty())
        return false;
    m_transferResourcesError.clear();
    m_transferResourcesErrorFromRequest = false;
    // From here on this id keeps applyAgentTransferResources from writing older limits over the
    // requested ones.
    m_transferResourcesRequestId = id;
    emit transferResourcesChanged();
    return true;
}

// The relay workspace's limits, as the agent fetched them.

namespace {

using vorlen::native::WorkspaceAccountSettings;
using vorlen::native::WorkspaceEntitlements;
using vorlen::native::WorkspaceFilePass;

// Keeps "missing or of the wrong type" apart from false, so the decoders below can refuse an
// incomplete object where toBool would quietly read it as disabled.
std::optional<bool> json_flag(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() ? std::optional<bool>(value.toBool()) : std::nullopt;
}

// All or nothing: one missing flag rejects the whole object, so a malformed report is not mistaken
// for a plan with that feature turned off.
std::optional<WorkspaceEntitlements> product_entitlements(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    WorkspaceEntitlements entitlements;
    const auto loaded = json_flag(object, "loaded");
    const auto resume = json_flag(object, "resume_enabled");
    const auto teams = json_flag(object, "teams_enabled");
    const auto overage = json_flag(object, "overage_enabled");
    const auto billing = json_flag(object, "billing_enabled");
    const auto vaultSync = json_flag(object, "vault_sync_enabled");
    if (!loaded || !*loaded || !resume || !teams || !overage || !billing || !vaultSync)
        return std::nullopt;
    entitlements.loaded = true;
    entitlements.resume_enabled = *resume;
    entitlements.teams_enabled = *teams;
    entitlements.overage_enabled = *overage;
    entitlements.billing_enabled = *billing;
    entitlements.vault_sync_enabled = *vaultSync;
    entitlements.plan = object.value(QStringLiteral("plan")).toString();
    // The fallback -1 makes a missing or unreadable size fail the check that follows, while a
    // reported 0 is accepted.
    entitlements.max_file_size = json_i64_value(object.value(QStringLiteral("max_file_size")), -1);
    if (entitlements.max_file_size < 0)
        return std::nullopt;
    // A missing policy leaves the default one in place. A policy that is present has to decode,
    // and since null is not undefined it goes to the decoder as well.
    if (const QJsonValue policy = object.value(QStringLiteral("relay_transfer_policy"));
        !policy.isUndefined()) {
        const auto decoded = relay_policy_from_agent_json(policy);
        if (!decoded)
            return std::nullopt;
        entitlements.relay_transfer_policy = *decoded;
    }
    return entitlements;
}

// Follows the same rule as the entitlements: every flag must be a real boolean and "loaded" must
// be true, or nothing is returned.
std::optional<WorkspaceAccountSettings> product_account_settings(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto loaded = json_flag(object, "loaded");
    const auto encryption = json_flag(object, "client_side_encryption_enabled");
    const auto resumable = json_flag(object, "resumable_transfers_enabled");
    const auto tracking = json_flag(object, "detailed_transfer_tracking_enabled");
    const auto fileNames = json_flag(object, "store_file_names_enabled");
    if (!loaded || !*loaded || !encryption || !resumable || !tracking || !fileNames)
        return std::nullopt;
    WorkspaceAccountSettings settings;
    settings.loaded = true;
    settings.client_side_encryption_enabled = *encryption;
    settings.resumable_transfers_enabled = *resumable;
    settings.detailed_transfer_tracking_enabled = *tracking;
    settings.store_file_names_enabled = *fileNames;
    return settings;
}

// One bad pass makes the whole list untrustworthy.
std::optional<QList<WorkspaceFilePass>> product_file_passes(const QJsonValue &value)
{
    // An empty array is a valid answer and gives an empty list; only a value that is no array, or
    // a bad entry, gives no result.
    if (!value.isArray())
        return std::nullopt;
    static const QStringList kTiers { QStringLiteral("T1"), QStringLiteral("T2"),
        QStringLiteral("T3"), QStringLiteral("T4") };
    QList<WorkspaceFilePass> passes;
    for (const QJsonValue &entry : value.toArray()) {
        if (!entry.isObject())
            return std::nullopt;
        const QJsonObject object = entry.toObject();
        WorkspaceFilePass pass;
        pass.dero_zaru_id = object.value(QStringLiteral("dero_zaru_id")).toString().trimmed();
        pass.tier = object.value(QStringLiteral("tier")).toString().trimmed();
        pass.max_file_size = json_i64_value(object.value(QStringLiteral("max_file_size")), -1);
        const QString &id = pass.dero_zaru_id;
        // Requires a positive decimal number in its plain form: "42" passes, while "042", "0",
        // "+42" and an empty id fail.
        const bool decimal = !id.isEmpty() && id.front() != QLatin1Char('0')
            && std::all_of(id.cbegin(), id.cend(), [](QChar c) {
                   return c >= QLatin1Char('0') && c <= QLatin1Char('9');
               });
        if (!decimal || !kTiers.contains(pass.tier) || pass.max_file_size <= 0)
            return std::nullopt;
        passes.append(pass);
    }
    return passes;
}

} // namespace

QUrl DesktopAppController::cloudTransferAvailabilityOrigin() const
{
    return m_resolver ? m_resolver->active_session_endpoint().api_base_url : QUrl();
}

// Applies workspace limits in stages: reject a foreign context, handle loading or failure, decode
// every part before storing any, then resume whatever was waiting for the limits.
void DesktopAppController::applyAgentRelayProductContext(const QJsonObject &context)
{
    const QString key = context.value(QStringLiteral("context_key")).toString().trimmed();
    const QString workspaceId = context.value(QStringLiteral("workspace_id")).toString().trimmed();
    // Limits fetched for an earlier account or workspace say nothing about this one.
    if (key.isEmpty() || workspaceId.isEmpty() || key != currentRelayProductContextKey()
        || workspaceId != currentRelayWorkspaceId())
        return;

    m_relayLimitsKey = key;
    m_relayContextLoading = context.value(QStringLiteral("loading")).toBool();
    m_relayContextError = context.value(QStringLiteral("error")).toString().trimmed();
    const bool ready = context.value(QStringLiteral("ready")).toBool();
    // Old limits are cleared here, so nothing is decided by them in the meantime. While loading,
    // no retry is scheduled because the fetch is still under way; a context that is neither
    // loading nor ready has failed and needs one.
    if (m_relayContextLoading || !ready) {
        m_relayLimitsLoaded = false;
        m_relayEntitlements = {};
        m_relayAccountSettings = {};
        m_relayFilePasses.clear();
        m_relayFilePassesLoaded = false;
        m_relayFilePassesSupported = false;
        clearRelayFilePassConfirmation();
        if (!m_relayContextLoading) {
            scheduleRelayProductContextRetry();
            m_relayContextError
                = fallback_error(m_relayContextError, tr("Could not load workspace limits."));
            setRelayFilePassPurchaseRefreshError(m_relayContextError);
        }
        emit relayStateChanged();
        emit vaultStateChanged();
        return;
    }

    const auto entitlements = product_entitlements(context.value(QStringLiteral("entitlements")));
    const auto settings
        = product_account_settings(context.value(QStringLiteral("account_settings")));
    const auto passes = product_file_passes(context.value(QStringLiteral("dero_zarues")));
    const auto passesLoaded = json_flag(context, "dero_zarues_loaded");
    const auto passesSupported = json_flag(context, "dero_zarues_supported");
    const auto encryption = json_flag(context, "client_side_encryption_enabled");
    // Checked before the first assignment, so entitlements, settings and passes are replaced
    // together or not at all.
    if (!entitlements || !settings || !passes || !passesLoaded || !passesSupported
        || !encryption) {
        // The previous limits stay for the screens but no longer count as loaded.
        m_relayContextLoading = false;
        m_relayLimitsLoaded = false;
        m_relayContextError = tr("VorlenFile Agent provided invalid workspace limits.");
        scheduleRelayProductContextRetry();
        setRelayFilePassPurchaseRefreshError(m_relayContextError);
        emit relayStateChanged();
        emit vaultStateChanged();
        return;
    }

    m_relayContextRetryTimer.stop();
    m_relayEntitlements = *entitlements;
    m_relayAccountSettings = *settings;
    m_relayFilePasses = *passes;
    m_relayFilePassesLoaded = *passesLoaded;
    m_relayFilePassesSupported = *passesSupported;
    m_relayLimitsLoaded = true;
    // A waiting send that demanded fresh limits does not settle for this answer. The force flag
    // survives only in that case and causes another refresh below.
    const bool force = m_relayBeginSendAfterLimits && m_relayLimitsForceRefresh;
    if (!force)
        m_relayLimitsForceRefresh = false;
    m_relayContextError.clear();
    if (m_relayClientEncryptionEnabled != *encryption) {
        m_relayClientEncryptionEnabled = *encryption;
        emit relayStateChanged();
    }

    // Another refresh is on its way; its answer decides.
    if (m_relayBeginSendAfterLimits && !m_relayContextRequestId.isEmpty()) {
        emit relayStateChanged();
        emit vaultStateChanged();
        return;
    }
    if (force) {
        emit relayStateChanged();
        emit vaultStateChanged();
        // Runs from the event loop after the current snapshot has been fully applied, and is
        // dropped if the controller is destroyed first.
        QTimer::singleShot(0, this, [this] { refreshRelayProductContextForActiveWorkspace(); });
        return;
    }
    // Remembered in a local because the purchase state is cleared right below, and the check for a
    // fitting pass at the end still needs to know.
    const bool purchaseRefreshed = m_relayFilePassPurchaseRefreshPending;
    if (purchaseRefreshed) {
        clearRelayFilePassPurchaseState();
        setRelayError(QString());
    }
    // A waiting send is abandoned when the account, the workspace or the file selection is no
    // longer the one it was started with.
    if (m_relayBeginSendAfterLimits
        && (currentRelayProductContextKey() != m_relayBeginAwaitingContextKey
            || m_relaySelectionGeneration != m_relayBeginAwaitingContextGeneration))
        m_relayBeginSendAfterLimits = false;
    emit relayStateChanged();
    emit vaultStateChanged();

    if (m_relayBeginSendAfterLimits) {
        // The key and generation travel by value with the deferred call, so
        // continueRelayBeginAfterContext can tell whether they still match when it runs.
        const QString awaitedKey = m_relayBeginAwaitingContextKey;
        const quint64 revision = m_relayBeginAwaitingContextGeneration;
        QTimer::singleShot(0, this,
            [this, awaitedKey, revision] { continueRelayBeginAfterContext(awaitedKey, revision); });
        return;
    }
    // From here on it concerns only a purchase that has just shown up in the limits: with a file
    // staged, the send can go on without another click.
    if (!purchaseRefreshed || !m_relayHasStagedFile || !m_relayFilePassesLoaded
        || !m_relayFilePassesSupported)
        return;
    // The staged total: one file's own size, or a bundle's whole size.
    const qint64 size = m_relayStagedRawSize;
    // One pass has to cover the whole staged size: for 8 GB, a 10 GB pass fits, but two passes of
    // 5 GB do not add up.
    const bool passFits = std::any_of(m_relayFilePasses.cbegin(), m_relayFilePasses.cend(),
        [size](const WorkspaceFilePass &pass) { return pass.max_file_size >= size; });
    // No pass is used when the plan already allows the size; confirmation is for files above the
    // plan's fixed cap.
    if (vorlen::native::relay_transfer_exceeds_fixed_size_cap(m_relayEntitlements, size)
        && passFits)
        QTimer::singleShot(0, this, [this] { relayConfirmFilePass(); });
}

void DesktopAppController::continueRelayBeginAfterContext(const QString &key, quint64 revision)
{
    // A mismatch here means that this call belongs to an earlier wait, so it leaves without
    // touching the flag that a newer wait may be using.
    if (!m_relayBeginSendAfterLimits || m_relayBeginAwaitingContextKey != key
        || m_relayBeginAwaitingContextGeneration != revision)
        return;
    // Here the wait is the right one but its basis is gone, through a sign-out, another workspace
    // or another selection, so the send is cancelled and the screens are told.
    if (!m_signedIn || currentRelayProductContextKey() != key
        || m_relaySelectionGeneration != revision) {
        m_relayBeginSendAfterLimits = false;
        emit relayStateChanged();
        return;
    }
    // If the limits are not ready or another refresh is running, the flag stays set and the next
    // applied context schedules this step again. Clearing it before the confirmation keeps a
    // second queued call from sending twice.
    if (relayProductContextReady() && m_relayContextRequestId.isEmpty()) {
        m_relayBeginSendAfterLimits = false;
        relayConfirmFilePass();
    }
}
