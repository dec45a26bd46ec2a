#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>

namespace vorlen::desktop {

// The signed-in session as the state database remembers it. The session cookie itself stays
// in the secure store; `secure_store_key` only names the item that holds it.
struct DesktopActiveSession
{
    QString home_vertical;
    QString current_vertical;
    QUrl app_base_url;
    QUrl api_base_url;
    QString secure_store_key;
    QString global_account_guid;
    bool auth_stale = false;
    bool remembered = true;
    std::int64_t session_expires_at = 0;
    std::int64_t last_validated_at = 0;
    // 0 or less: the store stamps the current time when it saves the record.
    std::int64_t updated_at = 0;
};

} // namespace vorlen::desktop
