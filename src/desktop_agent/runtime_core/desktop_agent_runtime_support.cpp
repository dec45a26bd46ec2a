#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"

#include <QObject>

namespace vorlen::desktop::agent_detail::runtime_support {

namespace {

// The service's own words win when it sent any; they go out as sent.
QString server_text_or(const QString &server_text, const char *fallback)
{
    return server_text.trimmed().isEmpty() ? QObject::tr(fallback) : server_text;
}

} // namespace

QString fallback_error(const QString &message, const QString &fallback)
{
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

QString login_error_message(const LoginResult &result)
{
    switch (result.status) {
    case LoginStatus::Unknown:
        return server_text_or(result.error, "Unknown sign-in response.");
    case LoginStatus::Success:
    case LoginStatus::MfaRequired:
        return {};
    case LoginStatus::WrongVertical:
        return QObject::tr("Account is hosted in another region. Sign in again.");
    case LoginStatus::EmailVerificationRequired:
        return QObject::tr("Verify your email address before signing in.");
    case LoginStatus::HumanVerificationRequired:
        return QObject::tr("Browser verification did not complete. Sign in again.");
    case LoginStatus::Unauthorized:
        return QObject::tr("Invalid username or password.");
    case LoginStatus::InvalidRequest:
        return server_text_or(result.error, "The sign-in request was rejected.");
    case LoginStatus::NetworkError:
        return server_text_or(result.error, "Could not reach VorlenFile.");
    case LoginStatus::ServerError:
        return server_text_or(result.error, "VorlenFile could not complete sign in.");
    }
    return {};
}

QString challenge_error_message(const DesktopLoginChallengeStatusResult &result)
{
    switch (result.status) {
    case DesktopLoginChallengeStatus::Unknown:
        return QObject::tr("Could not check browser verification. Sign in again.");
    case DesktopLoginChallengeStatus::Pending:
    case DesktopLoginChallengeStatus::Verified:
    case DesktopLoginChallengeStatus::NetworkError:
        return {};
    case DesktopLoginChallengeStatus::Consumed:
        return QObject::tr("Browser verification was already used. Sign in again.");
    case DesktopLoginChallengeStatus::Failed:
        return QObject::tr("Browser verification failed. Sign in again.");
    case DesktopLoginChallengeStatus::Expired:
        return QObject::tr("Browser verification expired. Sign in again.");
    case DesktopLoginChallengeStatus::ServerError:
        return server_text_or(result.error, "VorlenFile could not check browser verification.");
    }
    return {};
}

} // namespace vorlen::desktop::agent_detail::runtime_support
