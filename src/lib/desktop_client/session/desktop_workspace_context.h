#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>

namespace vorlen::desktop {

// The routing context of one workspace of a global account. The personal workspace has no
// service id of its own and is kept under "private_workspace".
struct DesktopWorkspaceContext
{
    enum class Kind : std::int32_t {
        Private = 0,
        Team = 1,
    };

    QString global_account_guid;
    Kind kind = Kind::Private;
    QString workspace_id;
    QString display_name;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    QString current_vertical;
    QUrl open_url;
    bool remote_access = false;
    bool access_ready = true;
    // 0 or less: the store stamps the current time when it saves the record.
    std::int64_t updated_at = 0;
};

inline constexpr const char *kDesktopPrivateWorkspaceId = "private_workspace";

} // namespace vorlen::desktop
