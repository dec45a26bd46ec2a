#pragma once

#include "desktop_client/session/desktop_session_client.h"

#include <QString>

namespace vorlen::desktop::agent_detail::runtime_support {

// The message trimmed when it has any text, else the fallback unchanged.
QString fallback_error(const QString &message, const QString &fallback);

// The sign-in error the authentication state shows for a login result; empty when there is
// none to show (success, a second factor to ask for).
QString login_error_message(const LoginResult &result);

// The error the authentication state shows for a browser-verification poll; empty while the
// check is still open, once it passed, and for a network failure the next poll retries.
QString challenge_error_message(const DesktopLoginChallengeStatusResult &result);

} // namespace vorlen::desktop::agent_detail::runtime_support
