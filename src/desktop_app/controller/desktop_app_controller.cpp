/*
 * Builds the window's controller, tears it down, and holds the computed getters and the setters
 * that its features share. The constructor sets up the timers, reads update support and stored
 * settings, and then hands the startup result to the agent link. Setters compare before they write
 * and emit one signal for their whole area, so a repeated value causes no new round of bindings.
 * Several busy getters derive their answer from a pending request id instead of a flag.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/updates/desktop_update_client.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_ipc/local_rpc_async_client.h"

#if __has_include("desktop_app/launch/desktop_application_badge.h")
#include "desktop_app/launch/desktop_application_badge.h"
// Defined only when the header exists at build time; without it updateApplicationBadge compiles to
// an empty body.
#define VF_HAS_APPLICATION_BADGE 1
#endif

#include <QDir>
#include <QMetaType>

using vorlen::desktop::desktop_build_metadata;

DesktopAppController::DesktopAppController(vorlen::desktop::DesktopEndpointResolver *resolver,
    vorlen::desktop::SecureStore *secureStore, QUrl webBaseUrl, bool webBaseUrlOverridden,
    vorlen::desktop::SqliteDesktopStateStore *stateStore, QObject *parent,
    vorlen::desktop::DesktopAgentStartupResult startup)
    : QObject(parent)
    , m_account(nullptr, 20000)
    , m_resolver(resolver)
    , m_secureStore(secureStore)
    , m_stateStore(stateStore)
    , m_browserRouter(std::move(webBaseUrl))
    , m_webBaseUrlOverridden(webBaseUrlOverridden)
{
    // Provisional text: the end of the constructor replaces it while the saved session has not
    // been checked.
    m_statusText = tr("Signed out");
    // Registered under its full name so that Qt can find the type when a queued connection or a
    // variant names it that way.
    qRegisterMetaType<vorlen::desktop::vault::VaultTransferSnapshot>(
        "vorlen::desktop::vault::VaultTransferSnapshot");
    // Read before startup is moved into initializeAgentStatus below; after the move the endpoint
    // could no longer be relied on.
    setAgentEndpointName(startup.endpoint);

    // The one repeating timer here: it polls until something stops it. The constructor only
    // configures it and does not start it.
    m_publicIntakeVerificationTimer.setInterval(kPublicIntakeVerificationPollMs);
    m_publicIntakeVerificationTimer.setSingleShot(false);
    connect(&m_publicIntakeVerificationTimer, &QTimer::timeout, this,
        &DesktopAppController::pollPublicVaultIntakeVerification);
    m_browserPromptTimer.setSingleShot(true);
    m_browserPromptTimer.setInterval(kBrowserPromptMs);
    connect(&m_browserPromptTimer, &QTimer::timeout, this,
        &DesktopAppController::hideBrowserInteractionPrompt);
    m_agentReconnectGraceTimer.setSingleShot(true);
    m_agentReconnectGraceTimer.setInterval(kReconnectGraceMs);
    connect(&m_agentReconnectGraceTimer, &QTimer::timeout, this,
        &DesktopAppController::handleAgentReconnectGraceTimeout);
    m_relayContextRetryTimer.setSingleShot(true);
    m_relayContextRetryTimer.setInterval(kRelayContextRetryMs);
    connect(&m_relayContextRetryTimer, &QTimer::timeout, this,
        &DesktopAppController::refreshRelayProductContextForActiveWorkspace);
    // Gets no interval here, so the delay comes from whoever starts it.
    m_transferQueueRefreshTimer.setSingleShot(true);
    m_agentStartDeadlineTimer.setSingleShot(true);
    m_agentStartDeadlineTimer.setInterval(kAgentStartDeadlineMs);
    connect(&m_agentStartDeadlineTimer, &QTimer::timeout, this,
        &DesktopAppController::handleAgentStartDeadline);

    connect(&m_relayTransfers, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
            // Progress changes many roles often; only a change of the activity text asks for a
            // queue refresh, and the false argument makes it a deferred one.
            if (roles.contains(RelayTransferListModel::ActivityTextRole))
                requestTransferQueueModelRefresh(false);
        });
    connect(&m_transferQueueRefreshTimer, &QTimer::timeout, this, [this] {
        if (!m_transferQueueRefreshPending)
            return;
        // Cleared before the refresh, so that a request made while the model is being rebuilt sets
        // the flag again instead of being wiped out.
        m_transferQueueRefreshPending = false;
        refreshTransferQueueModelNow();
    });

    const auto &metadata = desktop_build_metadata();
    m_updateSupported = vorlen::desktop::DesktopUpdateClient::update_check_supported(metadata);
    // The install method and commands are filled in even when update checks are unsupported; only
    // the status text below depends on support.
    const auto info = vorlen::desktop::DesktopUpdateClient::package_manager_update_info(metadata);
    m_updateInstallMethod = info.install_method;
    m_updatePackageManager = info.package_manager;
    m_updateUpgradeCommand = info.upgrade_command;
    m_updateSetupCommand = info.setup_command;
    m_updateCanLaunchPackageManager = info.can_launch_package_manager;
    if (m_updateSupported)
        m_updateStatusText = tr("Updates available for this build");

    loadAppLocalSettings();

    // The store may be null; the remembered policy agreement then stays false and the user is
    // asked again.
    if (m_stateStore) {
        QString error;
        const std::optional<QString> value
            = m_stateStore->setting(
                desktop_app_controller_detail::cloud_policy_preference_key, &error);
        // An agreement counts only if it was read without error and names the current policy
        // revision. One stored under another revision does not carry over.
        m_relayCloudAlwaysAgreePolicy
            = error.isEmpty() && value.has_value() && *value == desktop_app_controller_detail::cloud_policy_revision;
    }

    refreshBrowserRouterFromResolver(true);
    // Comes after the timers are connected and the settings are loaded, because it may already
    // change the agent state. startup is moved here and must not be read afterwards.
    initializeAgentStatus(std::move(startup));

    // Connected is tested before starting, so a live link shows the session check even if the
    // starting flag is still set.
    if (!m_sessionRestoreChecked) {
        if (m_agentConnected)
            m_statusText = tr("Checking saved session");
        else if (m_agentStarting)
            m_statusText = tr("Agent starting");
        else
            m_statusText = tr("Agent unavailable");
    }
}

DesktopAppController::~DesktopAppController()
{
    // The flag is shared and atomic, so a scan on another thread that holds its own reference can
    // still read it after the controller is gone.
    if (m_relayScanCancel)
        m_relayScanCancel->store(true);
    // The client fails what is still pending while every member is intact.
    if (m_agentClient)
        m_agentClient->stop();
}

void DesktopAppController::setMainWindowForAttention(QWindow *window)
{
    m_mainWindow = window;
    // Setting the window refreshes the badge at once, so a review that was pending before the
    // window existed is not missed.
    updateApplicationBadge();
}

void DesktopAppController::updateApplicationBadge()
{
#ifdef VF_HAS_APPLICATION_BADGE
    // The badge shows 1 for a pending review and 0 otherwise; it does not count affected files or
    // conditions.
    set_application_badge_number(m_vaultSyncSafetyEvent.pending ? 1 : 0);
#endif
}

// Computed getters.

bool DesktopAppController::agentIssueVisible() const
{
    // Reconnecting comes first: during the grace period neither the lost link nor an old error
    // text is shown as an issue.
    if (m_agentReconnecting)
        return false;
    // Without a link and without a start under way there is an issue even when no error text was
    // set.
    if (!m_agentConnected && !m_agentStarting)
        return true;
    return !m_agentErrorText.trimmed().isEmpty();
}

QString DesktopAppController::workspaceContextText() const
{
    if (!m_signedIn)
        return tr("Signed-out workspace");
    // A blank workspace id counts as personal too, so a workspace that has not been filled in yet
    // is not labelled as a team.
    if (m_activeWorkspacePrivate || m_activeWorkspaceId.trimmed().isEmpty())
        return tr("Personal workspace");
    QString name = m_activeWorkspaceName.trimmed();
    if (name.isEmpty())
        name = tr("Team workspace");
    const QString owner = m_activeWorkspaceOwnerEmail.trimmed();
    // The owner takes the place of the generic suffix: a team called Design without a known owner
    // reads Design - Team workspace.
    if (!owner.isEmpty())
        return tr("%1 - Owner: %2").arg(name, owner);
    return tr("%1 - Team workspace").arg(name);
}

bool DesktopAppController::updateBusy() const
{
    // Waiting for idle counts as busy, so the update controls stay occupied between the download
    // and the install.
    return m_updateChecking || m_updateDownloading || m_updateInstalling || m_updateWaitingForIdle;
}

int DesktopAppController::updateProgressPercent() const
{
    // A total of 0 means the size is unknown; returning here also avoids a division by zero.
    if (m_updateBytesTotal <= 0 || m_updateBytesReceived <= 0)
        return 0;
    // Multiplying before dividing keeps the fraction in integer arithmetic: 50 of 200 bytes gives
    // 25. More bytes than announced, such as 250 of 200, would give 125 and is capped at 100.
    return static_cast<int>(
        std::min<qint64>(100, m_updateBytesReceived * 100 / m_updateBytesTotal));
}

QString DesktopAppController::challengeUrl() const
{
    // toDisplayString leaves out a password contained in the URL, so the result is meant for
    // showing and not for opening.
    return m_challengeUrl.toDisplayString();
}

bool DesktopAppController::challengeReady() const
{
    // A default-built QUrl is invalid, so this is false until a challenge URL has been set.
    return m_challengeUrl.isValid();
}

QString DesktopAppController::appVersion() const
{
    // This getter and the ones below read the build metadata on each call. Their properties are
    // declared CONSTANT, so QML reads them once and would not notice a later change.
    return desktop_build_metadata().version;
}
qint64 DesktopAppController::appVersionCode() const
{
    return desktop_build_metadata().version_code;
}
QString DesktopAppController::appPlatform() const
{
    return desktop_build_metadata().platform;
}
QString DesktopAppController::appArch() const
{
    return desktop_build_metadata().arch;
}
QString DesktopAppController::appPackageKind() const
{
    return desktop_build_metadata().package_kind;
}
QString DesktopAppController::appDistributionChannel() const
{
    return desktop_build_metadata().distribution_channel;
}
QString DesktopAppController::appUpdateMode() const
{
    return desktop_build_metadata().update_mode;
}
QString DesktopAppController::appStoreId() const
{
    return desktop_build_metadata().store_id;
}
bool DesktopAppController::appSelfHostedUpdates() const
{
    return desktop_build_metadata().self_hosted_updates;
}
bool DesktopAppController::appPackageManagerUpdates() const
{
    return desktop_build_metadata().package_manager_updates;
}
bool DesktopAppController::appStoreManaged() const
{
    return desktop_build_metadata().store_managed;
}

QUrl DesktopAppController::homeFolderUrl() const
{
    return QUrl::fromLocalFile(QDir::homePath());
}

bool DesktopAppController::transferResourcesBusy() const
{
    // The pending request id doubles as the busy flag. Whoever sets or clears the id has to emit
    // transferResourcesChanged, or the view keeps the old state.
    return !m_transferResourcesRequestId.isEmpty();
}

bool DesktopAppController::appSettingPreventSleepBusy() const
{
    return !m_powerRequestId.isEmpty();
}

bool DesktopAppController::appSettingVaultSyncPauseBusy() const
{
    return !m_syncPauseSettingRequestId.isEmpty();
}

bool DesktopAppController::vaultSyncReviewActionBusy() const
{
    return !m_vaultSyncReviewRequestId.isEmpty();
}

QVariantMap DesktopAppController::vaultVerificationExport() const
{
    // An empty object becomes an empty map, which is how QML sees that there is no export.
    return m_vaultVerificationExportObject.toVariantMap();
}

bool DesktopAppController::relayDownloadMetadataBusy() const
{
    // Busy while the flag is set or while either request is unanswered; the flag covers phases in
    // which no request id is held.
    return m_relayDownloadMetadataBusy || !m_relayDownloadMetadataRequestId.isEmpty()
        || !m_relayBundleReceiveRequestId.isEmpty();
}

// Setters shared by the core and the features.

void DesktopAppController::setStatusText(const QString &text)
{
    // Returning on an equal text keeps bindings from running again for nothing.
    if (m_statusText == text)
        return;
    // A new text also empties browserFailureUrl unless it is the failure line itself; both
    // properties listen to the same signal.
    m_statusText = text;
    emit statusTextChanged();
}

void DesktopAppController::setAuthBusy(bool busy)
{
    if (m_authBusy == busy)
        return;
    m_authBusy = busy;
    emit authStateChanged();
}

void DesktopAppController::setAuthError(const QString &error)
{
    if (m_authError == error)
        return;
    m_authError = error;
    emit authStateChanged();
}

void DesktopAppController::scheduleRelayProductContextRetry()
{
    // A running retry is not pushed back; a signed-out window retries nothing.
    if (!m_signedIn || m_relayContextRetryTimer.isActive())
        return;
    // Set before the timer starts, so that the refresh it triggers is a forced one.
    m_relayLimitsForceRefresh = true;
    m_relayContextRetryTimer.start();
}

void DesktopAppController::setRelayError(const QString &text)
{
    // Reset before the comparison: the same text reported by something else no longer counts as an
    // error of the Cloud options check, even though nothing visible changes.
    m_relayErrorFromCloudOptions = false;
    if (m_relayError == text)
        return;
    m_relayError = text;
    emit relayStateChanged();
}

void DesktopAppController::setRelayReceiveError(const QString &text)
{
    if (m_relayReceiveError == text)
        return;
    m_relayReceiveError = text;
    emit relayStateChanged();
}

void DesktopAppController::setRelayDownloadMetadataBusy(bool busy)
{
    // Compares only the flag. The property also depends on two request ids, so a change of those
    // has to be announced separately.
    if (m_relayDownloadMetadataBusy == busy)
        return;
    m_relayDownloadMetadataBusy = busy;
    emit relayStateChanged();
}

// While an automatic retry is scheduled the refresh after a purchase stays open and quiet.
void DesktopAppController::setRelayFilePassPurchaseRefreshError(const QString &text)
{
    if (!m_relayFilePassPurchaseRefreshPending || m_relayContextRetryTimer.isActive())
        return;
    // Closing the refresh first means that a second failure for the same purchase returns above
    // and does not replace the error.
    m_relayFilePassPurchaseRefreshPending = false;
    const QString trimmed = text.trimmed();
    setRelayError(
        trimmed.isEmpty() ? tr("Could not refresh Dero Zaru availability. Try again.") : trimmed);
}

namespace {

// Writes the field only when the value differs and says whether it did. Callers emit on true, or
// gather several results before emitting once.
template <typename T> bool assign(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

void DesktopAppController::setTeamsLoading(bool value)
{
    // The setters below follow the same pattern; those with the same signal make the whole teams
    // area re-evaluate, not only the one property.
    if (assign(m_teamsLoading, value))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamMembersLoading(bool value)
{
    if (assign(m_teamMembersLoading, value))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamVaultAccessLoading(bool value)
{
    if (assign(m_teamVaultAccessLoading, value))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamsActionBusy(bool value)
{
    if (assign(m_teamsActionBusy, value))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamsError(const QString &text)
{
    if (assign(m_teamsError, text))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamMembersError(const QString &text)
{
    if (assign(m_teamMembersError, text))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamVaultAccessError(const QString &text)
{
    if (assign(m_teamVaultAccessError, text))
        emit teamsStateChanged();
}

void DesktopAppController::setTeamsActionMessageForSurface(
    TeamsActionSurface surface, const QString &message, bool error)
{
    // Collected with a bitwise or, which runs each assignment. A short-circuiting or would stop
    // writing after the first field that changed.
    bool changed = false;
    switch (surface) {
    case TeamsActionSurface::Members:
        changed |= assign(m_teamMembersActionMessage, message);
        changed |= assign(m_teamMembersActionError, error);
        // A narrower message clears the general line but leaves the line of the other narrow
        // surface as it is.
        changed |= assign(m_teamsActionMessage, QString());
        changed |= assign(m_teamsActionError, false);
        break;
    case TeamsActionSurface::VaultAccess:
        changed |= assign(m_teamVaultAccessActionMessage, message);
        changed |= assign(m_teamVaultAccessActionError, error);
        changed |= assign(m_teamsActionMessage, QString());
        changed |= assign(m_teamsActionError, false);
        break;
    default:
        // The general line never shows together with a members or Vault access line.
        changed |= assign(m_teamsActionMessage, message);
        changed |= assign(m_teamsActionError, error);
        changed |= assign(m_teamMembersActionMessage, QString());
        changed |= assign(m_teamMembersActionError, false);
        changed |= assign(m_teamVaultAccessActionMessage, QString());
        changed |= assign(m_teamVaultAccessActionError, false);
        break;
    }
    // One signal for up to six fields, so bindings see the new message together with its error
    // flag and not a mix of old and new.
    if (changed)
        emit teamsStateChanged();
}

void DesktopAppController::setVaultLoading(bool value)
{
    if (assign(m_vaultLoading, value))
        emit vaultStateChanged();
}

void DesktopAppController::setVaultActionBusy(bool value)
{
    // vaultActionBusy also reports a folder upload being prepared, so it can stay true after this
    // flag is cleared.
    if (assign(m_vaultActionBusy, value))
        emit vaultStateChanged();
}

void DesktopAppController::setVaultShareLinksLoading(bool value)
{
    if (assign(m_vaultShareLinksLoading, value))
        emit vaultStateChanged();
}

void DesktopAppController::setVaultAdminLoading(bool value)
{
    if (assign(m_vaultAdminLoading, value))
        emit vaultStateChanged();
}

void DesktopAppController::setVaultError(const QString &text)
{
    if (assign(m_vaultError, text))
        emit vaultStateChanged();
}

// Writable properties of features still to come keep what QML wrote.

void DesktopAppController::setRelayClientEncryptionEnabled(bool value)
{
    // Unlike setRelayError, this writes and emits without comparing, so an unchanged value is
    // announced as well.
    m_relayClientEncryptionEnabled = value;
    emit relayStateChanged();
}
