#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_ipc/local_rpc_async_client.h"

#include <QCoreApplication>

using namespace desktop_app_controller_detail;
using vorlen::desktop::ipc::LocalRpcAsyncClient;
using vorlen::desktop::ipc::RpcEvent;

namespace desktop_app_controller_detail {

bool agent_ipc_failure_requires_immediate_error(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.contains(QLatin1String("authentication"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("encryption"), Qt::CaseInsensitive)
        || trimmed.contains(QLatin1String("endpoint name is empty"), Qt::CaseInsensitive);
}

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

qint64 json_i64_value(const QJsonValue &value, qint64 fallback)
{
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

void DesktopAppController::setAgentEndpointName(const QString &name)
{
    m_agentEndpointName = name.trimmed();
}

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
        m_agentReady = hello.value(QStringLiteral("ready")).toBool(true);
        m_agentStarting = false;
        m_agentStatusText = tr("Agent connected");
        m_agentErrorText.clear();
        m_agentVersion = hello.value(QStringLiteral("version")).toString(m_agentVersion);
        m_agentPid = json_i64_value(hello.value(QStringLiteral("pid")), m_agentPid);
        if (hello.contains(QStringLiteral("sequence")) && hello.contains(QStringLiteral("session")))
            applyAgentSnapshot(hello, json_i64_value(hello.value(QStringLiteral("sequence")), 0));
    } else {
        m_agentConnected = false;
        m_agentReady = false;
        m_agentStarting = false;
        m_agentStatusText = tr("Agent unavailable");
        m_agentErrorText = safe_agent_ipc_error(QStringLiteral("authentication"));
    }
    startAgentStatusClient();
}

void DesktopAppController::startAgentStatusClient()
{
    if (m_agentEndpointName.trimmed().isEmpty())
        return;
    QString error;
    const QByteArray secret
        = vorlen::desktop::load_or_create_desktop_ipc_auth_secret(m_secureStore, &error);
    if (!vorlen::desktop::ipc::ipc_auth_secret_is_valid(secret)) {
        setAgentDisconnected(fallback_error(error, tr("Agent authentication is not available.")));
        return;
    }
    if (!m_agentClient) {
        m_agentClient = std::make_unique<LocalRpcAsyncClient>(this);
        m_agentClient->set_reconnect_delays(250, 2500);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::connection_changed, this,
            &DesktopAppController::handleAgentConnectionChanged);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::request_finished, this,
            &DesktopAppController::handleAgentRequestFinished);
        connect(m_agentClient.get(), &LocalRpcAsyncClient::request_pending_slow, this,
            [](const QString &method, const QString &request_id, qint64 elapsed_ms, int pending) {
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
    m_agentClient->set_auth_secret(secret);
    m_agentClient->start(m_agentEndpointName);
}

void DesktopAppController::handleAgentConnectionChanged(bool connected)
{
    if (connected) {
        m_agentStartDeadlineTimer.stop();
        if (m_agentReconnecting)
            m_agentReconnectSnapshotPending = true;
        const bool resumed = m_agentReconnectSnapshotPending;
        bool changed = !m_agentConnected || m_agentStarting;
        m_agentConnected = true;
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
    if (agent_ipc_failure_requires_immediate_error(m_agentErrorText))
        return;
    if (m_agentConnected || m_agentReconnecting)
        beginAgentReconnectGrace(false);
    else if (m_agentStarting)
        return;
    else
        setAgentDisconnected(tr("VorlenFile Agent disconnected."));
}

void DesktopAppController::handleAgentTransportError(const QString &message)
{
    const QString m = message.trimmed();
    if (!m.isEmpty())
        m_lastAgentTransportError = m;
    if (agent_ipc_failure_requires_immediate_error(m)) {
        setAgentDisconnected(safe_agent_ipc_error(m));
        return;
    }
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
    setAgentDisconnected(m_lastAgentTransportError);
}

void DesktopAppController::requestAgentSubscribe()
{
    if (!agentClientConnected() || !m_subscribeRequestId.isEmpty())
        return;
    m_subscribeRequestId = m_agentClient->send_request(QStringLiteral("agent.subscribe"), {});
}

void DesktopAppController::beginAgentReconnectGrace(bool reconnectNow)
{
    bool changed = false;
    if (!m_agentReconnecting) {
        m_agentReconnecting = true;
        m_agentReconnectGraceTimer.start();
        changed = true;
    }
    m_subscribeRequestId.clear();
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

void DesktopAppController::handleAgentReconnectGraceTimeout()
{
    if (!m_agentReconnecting)
        return;
    m_agentReconnecting = false;
    m_agentReconnectSnapshotPending = false;
    setAgentDisconnected(tr("The VorlenFile Agent is taking longer than expected to reconnect."));
}

void DesktopAppController::completeAgentReconnectSnapshot()
{
    if (!m_agentReconnectSnapshotPending)
        return;
    m_agentReconnecting = false;
    m_agentReconnectSnapshotPending = false;
    m_agentReconnectGraceTimer.stop();
    clearVaultNavigationState(true, true);
    clearVaultFolderUploadPreparing(true);
    setVaultActionBusy(false);
    emit agentStateChanged();
}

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

void DesktopAppController::setAgentDisconnected(const QString &rawMessage)
{
    m_agentReconnectGraceTimer.stop();
    m_agentStartDeadlineTimer.stop();

    if (!m_relayBeginReceiveRequestId.isEmpty())
        abandonRelayBeginReceive();
    if (!m_relayBundleReceiveRequestId.isEmpty())
        abandonRelayBundleReceive();

    m_teamsRefreshWorkspacesRequestId.clear();
    m_teamsSelectWorkspaceRequestId.clear();
    m_teamsRefreshMembersRequestId.clear();
    m_teamsRefreshVaultAccessRequestId.clear();
    m_teamsActionRequestId.clear();

    const bool settingPending
        = !m_powerRequestId.isEmpty() || !m_syncPauseSettingRequestId.isEmpty();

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
    m_vaultRefreshQueued = false;
    clearVaultNavigationState(true, false);
    clearVaultFolderUploadPreparing(true);
    setVaultLoading(false);
    setVaultShareLinksLoading(false);
    setVaultAdminLoading(false);
    setVaultActionBusy(false);

    const QString message = safe_agent_ipc_error(rawMessage);
    const QString error = message.isEmpty() ? tr("VorlenFile Agent is not available.") : message;
    const QString status = tr("Agent unavailable");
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

// A receive admission whose answer was lost with the link: its outcome is unknown.
void DesktopAppController::abandonRelayBeginReceive()
{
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
    m_relayDownloadMetadataRetrying = false;
    setRelayDownloadMetadataBusy(false);
    setRelayReceiveError(tr("Batch download admission is unknown after reconnecting. Check "
                            "the transfer list before retrying."));
    emit relayStateChanged();
}

// Snapshots and events.

void DesktopAppController::handleAgentEvent(const RpcEvent &event)
{
    if (event.event == QLatin1String("agent.snapshotChanged"))
        applyAgentSnapshot(event.payload, event.sequence);
}

void DesktopAppController::applyAgentSnapshot(const QJsonObject &snapshot, qint64 sequence)
{
    if (snapshot.isEmpty())
        return;
    const bool ready = snapshot.value(QStringLiteral("ready")).toBool(false);
    const QString endpoint
        = snapshot.value(QStringLiteral("endpoint")).toString(m_agentEndpointName);
    const QString version = snapshot.value(QStringLiteral("version")).toString();
    const qint64 pid = json_i64_value(snapshot.value(QStringLiteral("pid")), 0);
    const qint64 snapshotSequence
        = json_i64_value(snapshot.value(QStringLiteral("sequence")), sequence);
    const qint64 effective = std::max(sequence, snapshotSequence);
    const QString state = snapshot.value(QStringLiteral("state"))
                              .toString(ready ? QStringLiteral("ready") : QString());

    bool changed = false;
    changed |= !m_agentConnected || m_agentStarting || m_agentReady != ready;
    m_agentConnected = true;
    m_agentStarting = false;
    m_agentReady = ready;
    if (!endpoint.trimmed().isEmpty() && endpoint.trimmed() != m_agentEndpointName) {
        setAgentEndpointName(endpoint);
        changed = true;
    }
    changed |= m_agentVersion != version || m_agentPid != pid;
    m_agentVersion = version;
    m_agentPid = pid;
    if (effective > 0 && m_agentLastSequence != effective) {
        m_agentLastSequence = effective;
        changed = true;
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
    if (!state.isEmpty())
        VF_LOG_DEBUG("desktop_agent snapshot state={} sequence={} ready={} pid={}", state,
            m_agentLastSequence, m_agentReady, m_agentPid);
    if (changed)
        emit agentStateChanged();
}
