#include "desktop_app/controller/desktop_update_launcher.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>

bool DefaultDesktopUpdateLauncher::open_url(const QUrl &url, QString *error)
{
    const bool opened = QDesktopServices::openUrl(url);
    if (!opened && error)
        *error = QCoreApplication::translate(
            "DesktopAppController", "Could not open the staged update package.");
    return opened;
}

bool DefaultDesktopUpdateLauncher::start_detached(
    const QString &program, const QList<QString> &arguments, QString *error)
{
    const bool started = QProcess::startDetached(program, arguments);
    if (!started && error)
        *error = QCoreApplication::translate(
            "DesktopAppController", "Could not launch the staged update package.");
    return started;
}
