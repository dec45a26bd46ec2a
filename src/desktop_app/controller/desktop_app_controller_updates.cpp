/*
 * Turns update actions into requests to the agent and keeps the update error and status texts in
 * step with them. Checks, downloads, dismissals and the MSI and package-manager installs are only
 * sent from here, so a true result means the request went out, not that the work is done. The
 * remaining install route starts the installer from this program with the staged file, then asks
 * the agent to shut down and quits. The checking, downloading and installing flags keep these jobs
 * from overlapping, and updateStateChanged follows a change of text so that listeners read it
 * again.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"
#include "desktop_app/controller/desktop_update_launcher.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/updates/desktop_update_client.h"

#include <QCoreApplication>
#include <QTimer>

using namespace desktop_app_controller_detail;

// Posts the quit to the event loop with a zero timer, so a caller such as installUpdate returns
// before the application ends. An override, when set, replaces this and runs at once on the
// caller's stack.
void DesktopAppController::quitApplicationSoon()
{
    if (m_quitApplicationOverride) {
        m_quitApplicationOverride();
        return;
    }
    if (QCoreApplication *app = QCoreApplication::instance())
        QTimer::singleShot(0, app, &QCoreApplication::quit);
}

// With user_initiated false, neither an unsupported build nor an unreachable agent touches the
// texts. A check that would overlap other update work is refused without a message in both modes.
bool DesktopAppController::checkForUpdates(bool user_initiated)
{
    if (!m_updateSupported) {
        if (!user_initiated)
            return false;
        m_updateError = tr("This build does not use VorlenFile self-updates.");
        m_updateStatusText = tr("Updates are not available for this build.");
        emit updateStateChanged();
        return false;
    }
    if (m_updateChecking || m_updateDownloading || m_updateInstalling)
        return false;
    if (sendAgentUpdateAction(QStringLiteral("updates.check"),
            QJsonObject { { QStringLiteral("user_initiated"), user_initiated } }))
        return true;
    if (!user_initiated)
        return false;
    m_updateError = tr("Could not contact VorlenFile Agent.");
    m_updateStatusText = tr("Could not check for updates");
    emit updateStateChanged();
    return false;
}

// The order of the cases picks the message: a package-manager install is refused first, even if an
// update is available, and running work returns with the old error text left alone.
bool DesktopAppController::downloadUpdate()
{
    QString error;
    if (m_updateInstallMethod == QLatin1String("package_manager"))
        error = tr("Use the system package manager to install this update.");
    else if (!m_updateSupported || !m_updateAvailable)
        error = tr("No installable update is available.");
    else if (m_updateChecking || m_updateDownloading || m_updateInstalling)
        return false;
    else if (sendAgentUpdateAction(QStringLiteral("updates.download"), {}))
        return true;
    else
        error = tr("Could not contact VorlenFile Agent.");
    m_updateError = error;
    emit updateStateChanged();
    return false;
}

// Takes one of three routes: MSI through the agent, package manager through the agent, or an
// installer started here. The MSI flag is tested first, so it wins over the install method.
bool DesktopAppController::installUpdate()
{
    const bool busy = m_updateChecking || m_updateDownloading || m_updateInstalling;
    if (m_updateWindowsMsi) {
        if (!m_updateSupported || !m_updateAvailable || updateBusy()
            || !m_updateActionRequestId.isEmpty())
            return false;
        if (sendAgentUpdateAction(QStringLiteral("updates.install"), {}))
            return true;
        m_updateError = tr("Could not contact VorlenFile Agent.");
        emit updateStateChanged();
        return false;
    }

    if (m_updateInstallMethod == QLatin1String("package_manager")) {
        if (!m_updateSupported || !m_updateAvailable) {
            m_updateError = tr("No package-manager update is available.");
            emit updateStateChanged();
            return false;
        }
        if (busy)
            return false;
        // Raised before sending so that listeners see the install as running. A failed send has to
        // lower it again, or later checks, downloads and installs would be refused as busy.
        m_updateInstalling = true;
        m_updateError.clear();
        m_updateStatusText = tr("Starting system updater");
        emit updateStateChanged();
        if (sendAgentUpdateAction(QStringLiteral("updates.install"), {}))
            return true;
        m_updateInstalling = false;
        m_updateError = tr("Could not contact VorlenFile Agent.");
        m_updateStatusText = tr("System updater launch failed");
        emit updateStateChanged();
        return false;
    }

    if (!m_updateReadyToInstall || m_updateStagedFilePath.trimmed().isEmpty()) {
        m_updateError = tr("No verified update is ready to install.");
        emit updateStateChanged();
        return false;
    }
    if (busy)
        return false;
    m_updateInstalling = true;
    m_updateError.clear();
    m_updateStatusText = tr("Starting installer");
    emit updateStateChanged();

    const vorlen::desktop::DesktopUpdateClient client(
        vorlen::desktop::desktop_update_config_for_resolver(m_resolver));
    DefaultDesktopUpdateLauncher defaultLauncher;
    // The override decides the package kind when it holds a value; otherwise the kind in the build
    // metadata is used.
    const QString kind = m_updatePackageKindOverride.value_or(
        vorlen::desktop::desktop_build_metadata().package_kind);
    const vorlen::desktop::DesktopUpdateInstallResult result
        = client.launch_installer(m_updateStagedFilePath, m_updateStagedFileName, kind,
            m_updateLauncherOverride ? m_updateLauncherOverride : &defaultLauncher);
    m_updateInstalling = false;
    if (!result.ok) {
        m_updateError = fallback_error(result.message, tr("Could not start the update installer."));
        m_updateStatusText = tr("Installer launch failed");
        emit updateStateChanged();
        return false;
    }
    m_updateError.clear();
    // Success and launch are separate results: an archive that was only staged still returns true,
    // but neither the agent nor this program is stopped.
    m_updateStatusText = result.launched ? tr("Installer started") : tr("Update archive staged");
    emit updateStateChanged();
    if (result.launched) {
        // The installer replaces both programs; the agent is asked to step aside first.
        if (agentClientConnected())
            sendAgentRequest(QStringLiteral("agent.shutdownForUpdate"), {});
        quitApplicationSoon();
    }
    return true;
}

// A blank command is refused before the clipboard is touched, so what the user had copied earlier
// stays there.
bool DesktopAppController::copyUpdateCommand()
{
    const QString command = m_updateUpgradeCommand.trimmed();
    if (command.isEmpty()) {
        m_updateError = tr("No update command is available.");
        emit updateStateChanged();
        return false;
    }
    if (!copy_text_to_system_clipboard(command)) {
        m_updateError = tr("Could not copy the update command.");
        emit updateStateChanged();
        return false;
    }
    m_updateError.clear();
    m_updateStatusText = tr("Update command copied");
    emit updateStateChanged();
    return true;
}

// A sent dismissal changes no field and emits nothing here; only a failed send does.
void DesktopAppController::dismissUpdate()
{
    // A mandatory update cannot be put aside.
    if (m_updateHardGateActive)
        return;
    if (sendAgentUpdateAction(QStringLiteral("updates.dismiss"), {}))
        return;
    m_updateError = tr("Could not contact VorlenFile Agent.");
    emit updateStateChanged();
}
