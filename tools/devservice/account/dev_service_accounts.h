#pragma once

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vorlen::devservice {

// Accounts, login challenges and sessions, guarded by the service's mutex. Every route that
// authenticates by the session cookie finds its account here.
struct DevService::Accounts
{
    static constexpr std::int64_t kSessionLifetime = 30 * 24 * 3600;

    explicit Accounts(const State &host)
        : host(host)
    {
    }

    struct Challenge
    {
        bool native = false;
        QString purpose; // native only: "registration" or "login"
        QString region; // a challenge is valid only where it was created
        QString code_challenge;
        QString status = QStringLiteral("pending");
        std::int64_t expires_at = 0;
    };
    struct MfaChallenge
    {
        QString guid;
        QString region;
        bool remember_me = false;
        std::int64_t expires_at = 0;
    };
    struct Session
    {
        QString guid;
        QString region;
        bool persistent = false;
        std::int64_t expires_at = 0;
        std::int64_t rotated_at = 0;
        // One sign-in across its cookie rotations: names the client that opened an upload.
        // Never stored; a session read back from a state file is a sign-in of its own.
        QString sign_in_id = random_token(16);
    };
    struct Account
    {
        DevAccount data;
        std::int64_t last_totp_step = -1;
    };

    const State &host; // regions, base URLs and the clock
    QHash<QString, Account> accounts; // by guid
    QHash<QString, Challenge> challenges;
    QHash<QString, MfaChallenge> mfa_challenges;
    QHash<QString, Session> sessions; // by cookie
    bool require_desktop_login_challenge = true;
    QSet<QString> verify_next_challenge; // regions

    // Try-out mode (scripts/run): the registration page, the mailbox and the announced lines.
    struct Mail
    {
        QString to;
        QString subject;
        QString link;
        std::int64_t sent_at = 0;
    };
    bool try_out = false;
    QList<Mail> mailbox;
    QHash<QString, QString> email_tokens; // verification token -> account guid
    std::function<void(const QString &)> announce;

    std::int64_t now() const { return host.now(); }

    static std::optional<QString> session_cookie_of(const DevRequest &request)
    {
        const QList<QByteArray> values = request.header_values("Cookie");
        for (const QByteArray &value : values) {
            for (const QByteArray &part : value.split(';')) {
                const QByteArray trimmed = part.trimmed();
                if (trimmed.startsWith("vf_sid="))
                    return QString::fromUtf8(trimmed.mid(7));
            }
        }
        return std::nullopt;
    }

    Account *account_by_login(const QString &identifier)
    {
        const QString wanted = identifier.trimmed().toLower();
        for (auto &account : accounts) {
            if (account.data.username.toLower() == wanted || account.data.email.toLower() == wanted)
                return &account;
        }
        return nullptr;
    }

    // A registration's account, the page's and the app's alike: unverified until the link mailed
    // for it is opened. Returns its guid.
    QString add_unverified_account(
        const QString &username, const QString &email, const QString &password, const QString &region)
    {
        Account account;
        account.data.username = username;
        account.data.email = email;
        account.data.password = password;
        account.data.home_vertical = region;
        account.data.email_verified = false;
        account.data.global_account_guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        accounts.insert(account.data.global_account_guid, account);
        return account.data.global_account_guid;
    }

    QString effective_status(const Challenge &challenge) const
    {
        if ((challenge.status == QLatin1String("pending")
                || challenge.status == QLatin1String("verified"))
            && now() >= challenge.expires_at)
            return QStringLiteral("expired");
        return challenge.status;
    }

    QString home_region(const Account &account) const
    {
        return account.data.home_vertical.isEmpty() ? host.regions.front()
                                                    : account.data.home_vertical;
    }

    QJsonObject routing(const Account &account, const QString &current_region) const
    {
        const QString home = home_region(account);
        return {
            { QStringLiteral("global_account_guid"), account.data.global_account_guid },
            { QStringLiteral("home_vertical"), home },
            { QStringLiteral("home_app_host"),
                host.base_urls.value(home).toString(QUrl::StripTrailingSlash) },
            { QStringLiteral("home_vertical_display_name"), QStringLiteral("Region %1").arg(home) },
            { QStringLiteral("current_vertical"), current_region },
        };
    }

    QJsonObject web_session(const Session &session) const
    {
        return { { QStringLiteral("persistent"), session.persistent },
            { QStringLiteral("expires_at"), static_cast<qint64>(session.expires_at) },
            { QStringLiteral("rotated_at"), static_cast<qint64>(session.rotated_at) } };
    }

    // A new session: the cookie and its Set-Cookie header value.
    std::pair<QString, QByteArray> open_session(
        const QString &guid, const QString &region, bool persistent)
    {
        const QString cookie = random_token(32);
        Session session { guid, region, persistent, now() + kSessionLifetime, now() };
        sessions.insert(cookie, session);
        return { cookie, set_cookie_header(cookie, session) };
    }

    QByteArray set_cookie_header(const QString &cookie, const Session &session) const
    {
        QByteArray header = "vf_sid=" + cookie.toUtf8() + "; Path=/; HttpOnly; SameSite=Lax";
        if (session.persistent)
            header += "; Max-Age=" + QByteArray::number(session.expires_at - now());
        return header;
    }

    Session *valid_session(const DevRequest &request, QString *cookie_out = nullptr)
    {
        const auto cookie = session_cookie_of(request);
        if (!cookie)
            return nullptr;
        auto it = sessions.find(*cookie);
        if (it == sessions.end())
            return nullptr;
        if (now() >= it->expires_at) {
            sessions.erase(it);
            return nullptr;
        }
        if (cookie_out)
            *cookie_out = *cookie;
        return &*it;
    }
};

} // namespace vorlen::devservice
