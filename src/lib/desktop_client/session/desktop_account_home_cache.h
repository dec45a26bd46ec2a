#pragma once

#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// Which global account and home region a login identifier belongs to. Keyed by the
// identifier's one-way hash (`desktop_login_identifier_hash`), never by the identifier.
struct DesktopAccountHomeCache
{
    QString identifier_hash;
    QString global_account_guid;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    // 0 or less: the store stamps the current time when it saves the record.
    std::int64_t updated_at = 0;
};

} // namespace vorlen::desktop
