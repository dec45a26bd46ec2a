// Sessions of the local service, and the routes that run behind them.
#include "devservice/core/dev_service.h"
#include "devservice/account/dev_service_accounts.h"
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_service_vault.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QMutexLocker>

#include <optional>
#include <utility>

namespace vorlen::devservice {

// Looks up, lists and ends sessions, and passes each request through the route handlers until one
// answers. Sessions sit in one hash keyed by cookie. Methods with names ending in _locked take no
// lock and need the mutex held; the others lock first and then call them. After a handler has
// answered, dispatch may replace the session's cookie, which also changes the session id derived
// from it.
qint64 DevService::end_sessions(const QString &username)
{
    QMutexLocker lock(&mutex_);
    const QString guid = account_guid_locked(username);
    // -1 marks an unknown account, while 0 means a known one that had no sessions.
    return guid.isEmpty() ? -1 : end_account_sessions_locked(guid);
}

// Unlike valid_session, this leaves an expired session in place. The end is exclusive: with
// expires_at 1000 a session is valid at 999 and not at 1000.
bool DevService::session_is_valid(const QString &cookie) const
{
    QMutexLocker lock(&mutex_);
    const auto it = accounts_->sessions.constFind(cookie);
    return it != accounts_->sessions.constEnd() && accounts_->now() < it->expires_at;
}

// Counts stored sessions, including expired ones that have not been erased yet.
int DevService::session_count() const
{
    QMutexLocker lock(&mutex_);
    return static_cast<int>(accounts_->sessions.size());
}

// Accepts an e-mail address as well, ignoring case and outer spaces, and returns an empty string
// when nothing matches.
QString DevService::account_guid_locked(const QString &username)
{
    Accounts::Account *account = accounts_->account_by_login(username);
    return account ? account->data.global_account_guid : QString();
}

namespace {
// The first 16 hex digits of the SHA-256, 64 bits, name a session without giving away its cookie.
// An id noted before a cookie rotation no longer matches afterwards.
QString session_id_of(const QString &cookie)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(cookie.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}
} // namespace

QJsonArray DevService::account_sessions_locked(const QString &guid, const DevRequest &request)
{
    QString current;
    // Called for its effects: it fills in the current cookie, and it erases the request's own
    // session if that has expired, before the loop starts. Without a valid session, no entry is
    // marked current.
    accounts_->valid_session(request, &current);
    QJsonArray list;
    for (auto it = accounts_->sessions.cbegin(); it != accounts_->sessions.cend(); ++it) {
        if (it->guid != guid)
            continue;
        // last_seen_at holds the time the session was opened or its cookie last rotated, not that
        // of its latest request.
        list.append(QJsonObject { { QStringLiteral("id"), session_id_of(it.key()) },
            { QStringLiteral("region"), it->region }, { QStringLiteral("current"), it.key() == current },
            { QStringLiteral("user_agent"), QStringLiteral("VorlenFile") },
            { QStringLiteral("last_seen_at"), static_cast<qint64>(it->rotated_at) } });
    }
    return list;
}

qint64 DevService::end_account_sessions_locked(const QString &guid)
{
    qint64 ended = 0;
    for (auto it = accounts_->sessions.begin(); it != accounts_->sessions.end();) {
        if (it->guid == guid) {
            // erase() returns the next element, so the iterator advances by hand only in the other
            // branch; doing both would skip a session.
            it = accounts_->sessions.erase(it);
            ++ended;
        } else {
            ++it;
        }
    }
    return ended;
}

QString DevService::current_session_id_locked(const DevRequest &request)
{
    QString current;
    accounts_->valid_session(request, &current);
    return current.isEmpty() ? QString() : session_id_of(current);
}

bool DevService::revoke_session_locked(const QString &guid, const QString &session_id)
{
    for (auto it = accounts_->sessions.begin(); it != accounts_->sessions.end(); ++it) {
        // The guid must match too, so an id belonging to another account's session ends nothing.
        if (it->guid == guid && session_id_of(it.key()) == session_id) {
            accounts_->sessions.erase(it);
            return true;
        }
    }
    return false;
}

QStringList DevService::sign_ins(const QString &username)
{
    QMutexLocker lock(&mutex_);
    const QString guid = account_guid_locked(username);
    QStringList out;
    for (const Accounts::Session &session : std::as_const(accounts_->sessions)) {
        if (!guid.isEmpty() && session.guid == guid && accounts_->now() < session.expires_at && !out.contains(session.sign_in_id))
            out.append(session.sign_in_id);
    }
    return out;
}

// Opens a session in the account's home region without a login exchange and returns just the
// cookie. It is not persistent, yet still expires on the service after 2,592,000 seconds, 30 days.
QString DevService::open_session(const QString &username)
{
    QMutexLocker lock(&mutex_);
    Accounts::Account *account = accounts_->account_by_login(username);
    if (!account)
        return {};
    const QString home = accounts_->home_region(*account);
    return accounts_->open_session(account->data.global_account_guid, home, false).first;
}

// A concern whose routes take the signed-in account adds its dispatch beside the relay's.
DevReply DevService::dispatch(const QString &region, const DevRequest &request, bool rotate_cookie)
{
    CountedLocker lock(*this, reply_lock_wait_ns_);
    if (std::optional<DevReply> reply = dispatch_cloud_edge(region, request))
        return *reply;
    // The vault API's paths are no other concern's: the others are not asked.
    const bool vault = vault_api_path(request.path);
    if (!vault) {
        // Replies from sign-in routes return at once and skip the rotation at the end, so
        // rotate_cookie is handed to them.
        if (std::optional<DevReply> reply = dispatch_sign_in(region, request, rotate_cookie))
            return *reply;
    }
    Accounts &s = *accounts_;
    // Looks the session up afresh at each call, so a handler sees changes made earlier in the same
    // request. It gives null when the session or its account is gone.
    const auto signed_in_account = [&]() -> DevAccount * {
        Accounts::Session *session = s.valid_session(request);
        if (!session)
            return nullptr;
        auto account = s.accounts.find(session->guid);
        return account == s.accounts.end() ? nullptr : &account->data;
    };
    QString cookie_before;
    // Read before the handlers run, since they may end the session. The pointer is not followed
    // after that; later code uses the saved cookie instead.
    Accounts::Session *before = s.valid_session(request, &cookie_before);
    const bool authenticated = before != nullptr;
    const QString guid
        = before && s.accounts.contains(before->guid) ? before->guid : QString();
    std::optional<DevReply> reply;
    if (!vault) {
        reply = dispatch_product(region, request, signed_in_account);
        if (!reply)
            reply = dispatch_relay(region, request, guid);
        if (!reply)
            reply = dispatch_cloud(region, request, guid);
    }
    // A segment authorization may rotate the cookie on the service's own schedule.
    rotate_cookie = rotate_cookie || std::exchange(cloud_->rotate_next, false);
    if (!reply && !vault)
        reply = dispatch_teams(region, request, guid);
    if (!reply)
        reply = dispatch_vault(region, request, guid);
    if (reply) {
        // A session still standing after the request may be rotated, as on every route that
        // authenticates by cookie: the old cookie stops working.
        auto kept = s.sessions.find(cookie_before);
        // The session was looked up again by its old cookie, so one that a handler has ended is
        // not brought back under a new cookie.
        if (rotate_cookie && authenticated && kept != s.sessions.end()) {
            // Copied before the erase, which invalidates the iterator. expires_at and sign_in_id
            // carry over, so rotation does not prolong a session: opened on day 0 and rotated on
            // day 10, it still ends on day 30.
            Accounts::Session current = *kept;
            s.sessions.erase(kept);
            const QString cookie = random_token(32);
            current.rotated_at = s.now();
            s.sessions.insert(cookie, current);
            reply->headers.append(std::pair<QByteArray, QByteArray>(
                "Set-Cookie", s.set_cookie_header(cookie, current)));
        }
        return *reply;
    }

    return error_reply(404, QStringLiteral("not_found"));
}

} // namespace vorlen::devservice
