#pragma once

#include "desktop_client/updates/desktop_update_client.h"

// The installer hand-off of the window: the desktop's handler for package files and detached
// programs. It needs Qt Gui, which the update client's library does not link.
class DefaultDesktopUpdateLauncher final : public vorlen::desktop::DesktopUpdateLauncher
{
public:
    bool open_url(const QUrl &url, QString *error) override;
    bool start_detached(
        const QString &program, const QList<QString> &arguments, QString *error) override;
};
