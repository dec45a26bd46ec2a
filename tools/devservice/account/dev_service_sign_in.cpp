// Sign-in, registration and login challenges of the local service, with the accounts they open.
#include "devservice/core/dev_service.h"
#include "devservice/account/dev_service_accounts.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QUrlQuery>
#include <QUuid>

#include <optional>

namespace vorlen::devservice {

namespace {

// Lifetimes in seconds, added to the accounts' clock when a challenge is made: a desktop challenge
// opened at 1000 is answered with 1600 as its expires_at.
constexpr std::int64_t kDesktopChallengeLifetime = 600;
constexpr std::int64_t kNativeChallengeLifetime = 300;
constexpr std::int64_t kMfaChallengeLifetime = 300;

// The S256 transform of PKCE. A SHA-256 digest is 32 bytes, which unpadded base64url writes as 43
// characters, and that is why the native challenge route insists on a code_challenge of exactly
// that size.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// Takes the lock itself, so control_accounts calls it without holding mutex_. An account that
// brings its own guid keeps it; one without gets a random one, and the returned guid is the key
// under which the account is stored.
QString DevService::add_account(const DevAccount &account)
{
    QMutexLocker lock(&mutex_);
    Accounts::Account entry { account, -1 };
    if (entry.data.global_account_guid.isEmpty())
        entry.data.global_account_guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Regions are compared as exact strings, so the name is brought to one form here: " eu " is
    // stored as "EU". An empty name stays empty.
    entry.data.home_vertical = entry.data.home_vertical.trimmed().toUpper();
    accounts_->accounts.insert(entry.data.global_account_guid, entry);
    return entry.data.global_account_guid;
}

// False when no account answers to the login. The flag is read afresh at each sign-in and each /me
// call, so a change here also acts on sessions that are already open.
bool DevService::set_email_verified(const QString &username, bool verified)
{
    QMutexLocker lock(&mutex_);
    Accounts::Account *account = accounts_->account_by_login(username);
    if (!account)
        return false;
    account->data.email_verified = verified;
    return true;
}

// Desktop and native challenges share one map, so this reaches either kind. The text is stored as
// given; the handlers compare it with "pending" (the check pages) and "verified" (sign-in and
// registration).
bool DevService::set_challenge_status(const QString &challenge_id, const QString &status)
{
    QMutexLocker lock(&mutex_);
    auto it = accounts_->challenges.find(challenge_id);
    if (it == accounts_->challenges.end())
        return false;
    it->status = status;
    return true;
}

// Consulted only when a sign-in form leaves its challenge id empty. A form that names a challenge
// is held to it whatever this flag says.
void DevService::set_require_desktop_login_challenge(bool required)
{
    QMutexLocker lock(&mutex_);
    accounts_->require_desktop_login_challenge = required;
}

// Leaves a one-time mark for the region, which the next desktop challenge made there takes away
// and starts out "verified". Marking a region twice beforehand still covers one challenge. A blank
// region means the first one in the state's list.
void DevService::verify_next_desktop_challenge(const QString &region)
{
    QMutexLocker lock(&mutex_);
    accounts_->verify_next_challenge.insert(
        region.trimmed().isEmpty() ? state_->regions.value(0) : region.trimmed().toUpper());
}

// Time-based one-time code with HMAC-SHA1, 30-second steps and six digits. Seconds 30 to 59 all
// fall in step 1 and so give the same code, which lets the verify route pass `candidate * 30` to
// ask for a whole step.
QString DevService::totp_code(const QByteArray &secret, std::int64_t unix_seconds)
{
    const std::uint64_t step = static_cast<std::uint64_t>(unix_seconds / 30);
    QByteArray counter(8, '\0');
    // The counter has to be eight bytes with the highest first: step 1 becomes seven zero bytes
    // followed by 0x01.
    for (int i = 7; i >= 0; --i)
        counter[i] = static_cast<char>((step >> (8 * (7 - i))) & 0xff);
    const QByteArray mac
        = QMessageAuthenticationCode::hash(counter, secret, QCryptographicHash::Sha1);
    // The low four bits of the last byte choose where to read, 0 to 15. The four bytes read from
    // there end at index 18 at the latest, inside the 20 bytes of a SHA-1 result.
    const int offset = mac.at(mac.size() - 1) & 0x0f;
    // The 0x7f drops the top bit, leaving a 31-bit number. The 0xff masks are needed where char is
    // signed: a byte such as 0x80 would widen to 0xffffff80 and overwrite the bytes placed above
    // it.
    const std::uint32_t binary = ((static_cast<std::uint32_t>(mac.at(offset)) & 0x7f) << 24)
        | ((static_cast<std::uint32_t>(mac.at(offset + 1)) & 0xff) << 16)
        | ((static_cast<std::uint32_t>(mac.at(offset + 2)) & 0xff) << 8)
        | (static_cast<std::uint32_t>(mac.at(offset + 3)) & 0xff);
    // Leading zeros belong to the code: 1234 is written "001234", and the verify route compares
    // text, not numbers.
    return QStringLiteral("%1").arg(binary % 1000000, 6, 10, QLatin1Char('0'));
}

// Writes five bits per character and no '=' padding. The single byte 0xff gives "74": its upper
// five bits are 31 ('7'), and the three left over, filled with two zero bits, are 28 ('4'). Empty
// input gives an empty string.
QString DevService::base32(const QByteArray &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // At most four bits are left from the byte before, so no more than twelve are in use.
        // Whatever is shifted out at the top of the buffer was written long ago.
        buffer = (buffer << 8) | static_cast<std::uint8_t>(byte);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    // One to four bits can remain; they are moved to the left of a last group of five, with zeros
    // below them.
    if (bits > 0)
        out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

// Answers the paths it knows and returns nothing for others. It works on accounts_ without locking
// mutex_ and calls none of the self-locking setters above. The lambdas in the middle are shared by
// the routes after them, so that a password sign-in and a second factor end in the same reply.
std::optional<DevReply> DevService::dispatch_sign_in(
    const QString &region, const DevRequest &request, bool rotate_cookie)
{
    Accounts &s = *accounts_;
    const QString &path = request.path;
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";

    // Asked first, so a path that it answers never reaches the routes below.
    if (std::optional<DevReply> page = dispatch_try_out(region, request))
        return page;

    // --- desktop sign-in ---
    if (path == QLatin1String("/api/v1/desktop-login-challenges")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        Accounts::Challenge challenge;
        challenge.region = region;
        challenge.expires_at = s.now() + kDesktopChallengeLifetime;
        // Taking the mark and testing it are one step: the first challenge after
        // verify_next_desktop_challenge is verified, and the one after it has to pass the check
        // page again.
        if (s.verify_next_challenge.remove(region))
            challenge.status = QStringLiteral("verified");
        const QString id = random_token(18);
        s.challenges.insert(id, challenge);
        // A relative address, served by control_accounts. The announcement below resolves it
        // against the region's base URL, since a printed link has to be complete.
        const QString challenge_url
            = QStringLiteral("/__dev/desktop-login-challenge?challenge_id=%1").arg(id);
        // A challenge that is verified from the start needs no visit to the check page, so no link
        // is printed for it.
        if (s.try_out && s.announce && challenge.status == QLatin1String("pending"))
            s.announce(QStringLiteral("check %1").arg(
                s.host.base_urls.value(region).resolved(QUrl(challenge_url)).toString()));
        return json_reply(201,
            {
                { QStringLiteral("desktop_login_challenge_id"), id },
                { QStringLiteral("challenge_url"), challenge_url },
                { QStringLiteral("status"), challenge.status },
                { QStringLiteral("expires_at"), static_cast<qint64>(challenge.expires_at) },
            });
    }
    static const QLatin1String desktop_prefix("/api/v1/desktop-login-challenges/");
    static const QLatin1String native_prefix("/api/v1/native-login-challenges/");
    // Both kinds of challenge have the same status route; the prefix that matched is compared with
    // the challenge's own kind further down.
    for (const QLatin1String prefix : { desktop_prefix, native_prefix }) {
        if (path.startsWith(prefix) && path.endsWith(QLatin1String("/status"))) {
            if (!get)
                return error_reply(405, QStringLiteral("method_not_allowed"));
            // 7 is the length of "/status", so ".../native-login-challenges/ab/status" yields
            // "ab". With no id at all, as in ".../native-login-challenges/status", the length
            // comes to -1, which mid() takes as "to the end"; the id is then "status" and is
            // looked up like any other.
            const QString encoded = path.mid(prefix.size(), path.size() - prefix.size() - 7);
            // Tested before decoding, so that only a real extra path level is refused here; an
            // encoded slash stays part of the id and is looked up with it.
            if (encoded.contains(QLatin1Char('/')))
                return error_reply(404, QStringLiteral("not_found"));
            const QString id = QUrl::fromPercentEncoding(encoded.toUtf8());
            const auto it = s.challenges.constFind(id);
            // A challenge of the other kind or of another region gets the same answer as an id
            // that does not exist.
            if (it == s.challenges.constEnd() || it->native != (prefix == native_prefix)
                || it->region != region)
                return error_reply(404, QStringLiteral("challenge_not_found"),
                    QStringLiteral("Login challenge not found."));
            return json_reply(200,
                { { QStringLiteral("status"), s.effective_status(*it) },
                    { QStringLiteral("expires_at"), static_cast<qint64>(it->expires_at) } });
        }
    }

    // Opens the session before the body is built, because web_session() is given the stored
    // session, looked up under the new cookie. The last step of both a sign-in without second
    // factor and a verified second factor.
    auto success_reply = [&](Accounts::Account &account, bool persistent) {
        const auto [cookie, header]
            = s.open_session(account.data.global_account_guid, region, persistent);
        QJsonObject body = s.routing(account, region);
        body.insert(QStringLiteral("email"), account.data.email);
        body.insert(QStringLiteral("username"), account.data.username);
        body.insert(QStringLiteral("web_session"), s.web_session(s.sessions.value(cookie)));
        DevReply reply = json_reply(200, body);
        reply.headers.append(std::pair<QByteArray, QByteArray>("Set-Cookie", header));
        return reply;
    };
    // The account exists but lives elsewhere: the reply carries this region's routing data and the
    // login page of the home region, so a client can go there by itself.
    auto wrong_region_reply = [&](Accounts::Account &account) {
        const QString home = s.home_region(account);
        QJsonObject body = s.routing(account, region);
        body.insert(QStringLiteral("error"), QStringLiteral("wrong_vertical"));
        body.insert(
            QStringLiteral("message"), QStringLiteral("This account lives in another region."));
        body.insert(QStringLiteral("redirect_url"),
            s.host.base_urls.value(home).resolved(QUrl(QStringLiteral("/login"))).toString());
        return json_reply(403, body);
    };
    // After the first factor: the second, or a session.
    auto first_factor_passed = [&](Accounts::Account &account, bool remember_me) {
        // Comes before the second factor, so an unverified account gets neither an MFA challenge
        // nor a session.
        if (!account.data.email_verified)
            return json_reply(403,
                { { QStringLiteral("error"), QStringLiteral("email_verification_required") },
                    { QStringLiteral("email_verification_required"), true } });
        // An empty secret means that the account has no second factor and goes straight to a
        // session.
        if (!account.data.totp_secret.isEmpty()) {
            const QString id = random_token(18);
            // The second request carries only the challenge id and the code, so everything else it
            // needs, the account, the region and the remember-me choice, is kept here.
            s.mfa_challenges.insert(id,
                { account.data.global_account_guid, region, remember_me,
                    s.now() + kMfaChallengeLifetime });
            return json_reply(200,
                { { QStringLiteral("mfa_required"), true }, { QStringLiteral("challenge_id"), id },
                    { QStringLiteral("methods"),
                        QJsonArray { QStringLiteral("totp"), QStringLiteral("recovery_code") } } });
        }
        return success_reply(account, remember_me);
    };

    if (path == QLatin1String("/api/v1/desktop-login")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (media_type(request) != QLatin1String("application/x-www-form-urlencoded"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        const auto form = parse_form(request.body);
        const auto username = form_value(form, QStringLiteral("username"));
        const auto password = form_value(form, QStringLiteral("password"));
        const auto remember = form_value(form, QStringLiteral("remember_me"));
        const auto challenge_id = form_value(form, QStringLiteral("desktop_login_challenge_id"));
        // Tells a missing field from an empty one: a missing challenge id is a bad form, while an
        // empty one is judged below by whether a challenge is required. remember_me has to be the
        // literal "true" or "false".
        if (!username || !password || !remember || !challenge_id
            || (*remember != QLatin1String("true") && *remember != QLatin1String("false")))
            return error_reply(400, QStringLiteral("invalid_request"),
                QStringLiteral("The sign-in form is incomplete."));
        // Points into the challenge map, so nothing may be added to or removed from that map until
        // the status is set below.
        Accounts::Challenge *challenge = nullptr;
        if (!challenge_id->isEmpty()) {
            auto it = s.challenges.find(*challenge_id);
            if (it == s.challenges.end() || it->native || it->region != region
                || s.effective_status(*it) != QLatin1String("verified"))
                return error_reply(403, QStringLiteral("desktop_login_challenge_required"));
            challenge = &*it;
        } else if (s.require_desktop_login_challenge) {
            return error_reply(403, QStringLiteral("desktop_login_challenge_required"));
        }
        Accounts::Account *account = s.account_by_login(*username);
        // The region is settled before the password is compared, so someone at the wrong region is
        // sent home whatever was typed as password.
        if (account && s.home_region(*account) != region)
            return wrong_region_reply(*account);
        if (!account || account->data.password != *password)
            return error_reply(401, QStringLiteral("invalid_credentials"),
                QStringLiteral("Invalid username or password."));
        // Used up only once the password is right, so a mistyped password can be tried again with
        // the same challenge. It is spent even if the next step then stops at the e-mail check or
        // asks for a second factor.
        if (challenge)
            challenge->status = QStringLiteral("consumed");
        return first_factor_passed(*account, *remember == QLatin1String("true"));
    }

    const bool totp_path = path == QLatin1String("/api/v1/mfa/totp/verify-login");
    if (totp_path || path == QLatin1String("/api/v1/mfa/recovery-code/verify-login")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (media_type(request) != QLatin1String("application/json"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString code_key
            = totp_path ? QStringLiteral("code") : QStringLiteral("recovery_code");
        // Text that is not a JSON object parses to an empty one and fails on the member count, as
        // does a body with anything beyond the two expected members.
        if (body.size() != 2 || !body.value(QStringLiteral("challenge_id")).isString()
            || !body.value(code_key).isString())
            return error_reply(400, QStringLiteral("invalid_request"));
        const QString id = body.value(QStringLiteral("challenge_id")).toString();
        auto it = s.mfa_challenges.find(id);
        // The end is exclusive: a challenge made at 1000 with 300 seconds to live is last accepted
        // at 1299.
        if (it == s.mfa_challenges.end() || s.now() >= it->expires_at || it->region != region)
            return error_reply(401, QStringLiteral("mfa_challenge_expired"),
                QStringLiteral("The sign-in step expired. Sign in again."));
        auto account = s.accounts.find(it->guid);
        const QString code = body.value(code_key).toString();
        bool accepted = false;
        if (totp_path) {
            const std::int64_t step = s.now() / 30;
            // One step either side allows for clocks that differ. At second 95 the step is 3, so
            // the codes of steps 2, 3 and 4 are tried, which cover seconds 60 to 149.
            for (std::int64_t candidate = step - 1; candidate <= step + 1; ++candidate) {
                // Requiring a later step than the last accepted one bars that code and older ones
                // too: after step 4 was used, steps 2 and 3 no longer count, though they are still
                // in the window.
                if (candidate > account->last_totp_step
                    && totp_code(account->data.totp_secret, candidate * 30) == code) {
                    account->last_totp_step = candidate; // a code works once
                    accepted = true;
                    break;
                }
            }
        } else {
            // removeOne() is both test and use: it is true only if the code was in the list, and
            // then the code is gone.
            accepted = account->data.recovery_codes.removeOne(code);
        }
        if (!accepted)
            return error_reply(
                401, QStringLiteral("invalid_code"), QStringLiteral("That code is not valid."));
        // Read before the erase, which ends the life of what `it` points to.
        const bool remember = it->remember_me;
        s.mfa_challenges.erase(it);
        return success_reply(*account, remember);
    }

    // Reports who the session belongs to, on either path. With rotate_cookie set, each successful
    // call also replaces the cookie.
    if (path == QLatin1String("/api/v1/me") || path == QLatin1String("/api/v1/native-session")) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        QString cookie;
        Accounts::Session *session = s.valid_session(request, &cookie);
        if (!session)
            return error_reply(
                401, QStringLiteral("session_expired"), QStringLiteral("session_expired"));
        auto account = s.accounts.find(session->guid);
        // A session can name an account that is no longer in the map; to the client that is the
        // same as an expired session.
        if (account == s.accounts.end())
            return error_reply(401, QStringLiteral("session_expired"));
        if (!account->data.email_verified)
            return json_reply(403,
                { { QStringLiteral("error"), QStringLiteral("email_verification_required") },
                    { QStringLiteral("email_verification_required"), true } });
        DevReply reply;
        Accounts::Session current = *session;
        // The session moves to a new key, so the old cookie stops working at once and the client
        // has to take the one in Set-Cookie. rotated_at is set before the insert, so that the
        // stored session and the reply show the same time.
        if (rotate_cookie) {
            s.sessions.remove(cookie);
            cookie = random_token(32);
            current.rotated_at = s.now();
            s.sessions.insert(cookie, current);
        }
        QJsonObject body = s.routing(*account, session->region);
        body.insert(QStringLiteral("email"), account->data.email);
        body.insert(QStringLiteral("username"), account->data.username);
        body.insert(QStringLiteral("web_session"), s.web_session(current));
        reply = json_reply(200, body);
        if (rotate_cookie)
            reply.headers.append(std::pair<QByteArray, QByteArray>(
                "Set-Cookie", s.set_cookie_header(cookie, current)));
        return reply;
    }

    if (path == QLatin1String("/api/v1/logout")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        QString cookie;
        if (!s.valid_session(request, &cookie))
            return error_reply(401, QStringLiteral("session_expired"));
        // Ends just the session of this cookie. The account's other sessions stay open; ending all
        // of them is the control route's job.
        s.sessions.remove(cookie);
        DevReply reply;
        reply.status = 204;
        // Max-Age=0 makes a browser drop the cookie, provided that name and path are those it was
        // set with.
        reply.headers.append(
            std::pair<QByteArray, QByteArray>("Set-Cookie", "vf_sid=; Path=/; Max-Age=0"));
        return reply;
    }

    // --- native sign-in and registration ---
    if (path == QLatin1String("/api/v1/native-login-challenges")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (media_type(request) != QLatin1String("application/json"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString code_challenge = body.value(QStringLiteral("code_challenge")).toString();
        const QString method = body.value(QStringLiteral("code_challenge_method")).toString();
        const QString purpose = body.value(QStringLiteral("purpose")).toString();
        // 43 characters is what s256() produces, so no code_challenge of another size could ever
        // match at registration. The count of three refuses extra members.
        if (body.size() != 3 || code_challenge.size() != 43 || method != QLatin1String("S256")
            || (purpose != QLatin1String("registration") && purpose != QLatin1String("login")))
            return error_reply(400, QStringLiteral("invalid_request"),
                QStringLiteral("The login challenge request is invalid."));
        Accounts::Challenge challenge;
        challenge.native = true;
        challenge.region = region;
        challenge.purpose = purpose;
        challenge.code_challenge = code_challenge;
        challenge.expires_at = s.now() + kNativeChallengeLifetime;
        const QString id = random_token(18);
        s.challenges.insert(id, challenge);
        // Absolute, unlike the desktop challenge's address, and built on the region's base URL.
        QUrl page = s.host.base_urls.value(region);
        page.setPath(QStringLiteral("/native-login-challenge"));
        page.setQuery(QStringLiteral("login_challenge_id=%1").arg(id));
        // Where no browser opens, the registration's check page is printed like a sign-in's.
        if (s.try_out && s.announce)
            s.announce(QStringLiteral("check %1").arg(page.toString(QUrl::FullyEncoded)));
        return json_reply(201,
            {
                { QStringLiteral("login_challenge_id"), id },
                { QStringLiteral("verification_url"), page.toString() },
                { QStringLiteral("status"), QStringLiteral("pending") },
                { QStringLiteral("expires_at"), static_cast<qint64>(challenge.expires_at) },
            });
    }

    // Opening the page is itself the verification: it turns "pending" into "verified". A second
    // visit therefore finds the challenge no longer pending and gets the 404 page.
    if (path == QLatin1String("/native-login-challenge")) {
        const QString id
            = QUrlQuery(request.query)
                  .queryItemValue(QStringLiteral("login_challenge_id"), QUrl::FullyDecoded);
        auto it = s.challenges.find(id);
        // A wrong method also ends in the HTML page, not in a JSON error as on the API routes,
        // since a browser is what opens this address.
        if (!get || it == s.challenges.end() || !it->native
            || s.effective_status(*it) != QLatin1String("pending")) {
            DevReply reply;
            reply.status = 404;
            reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html"));
            reply.body = "<!doctype html><p>This verification link is no longer valid.</p>";
            return reply;
        }
        it->status = QStringLiteral("verified");
        DevReply reply;
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html"));
        reply.body = "<!doctype html><p>Verified. Return to the app.</p>";
        return reply;
    }

    if (path == QLatin1String("/api/v1/native-register")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        if (media_type(request) != QLatin1String("application/x-www-form-urlencoded"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        const auto form = parse_form(request.body);
        static const QStringList order = { QStringLiteral("username"), QStringLiteral("email"),
            QStringLiteral("password"), QStringLiteral("remember_me"),
            QStringLiteral("login_challenge_id"), QStringLiteral("code_verifier") };
        // The names must match in number and order, so a repeated, extra or missing field is
        // refused. This check is also what allows form_value() to be dereferenced below without a
        // test.
        QStringList names;
        for (const auto &pair : form)
            names.append(pair.first);
        if (names != order)
            return error_reply(400, QStringLiteral("invalid_request"),
                QStringLiteral("The registration form is invalid."));
        const QString username = *form_value(form, QStringLiteral("username"));
        const QString email = *form_value(form, QStringLiteral("email"));
        const QString password = *form_value(form, QStringLiteral("password"));
        const QString challenge_id = *form_value(form, QStringLiteral("login_challenge_id"));
        const QString verifier = *form_value(form, QStringLiteral("code_verifier"));
        auto it = s.challenges.find(challenge_id);
        if (it == s.challenges.end() || !it->native || it->purpose != QLatin1String("registration")
            || s.effective_status(*it) != QLatin1String("verified"))
            return error_reply(403, QStringLiteral("native_login_challenge_required"),
                QStringLiteral("Verify in the browser first."));
        // Only the app that started the challenge knows the verifier behind its code_challenge. A
        // wrong verifier returns before the challenge is consumed, so it can still be used with
        // the right one.
        if (verifier.isEmpty() || s256(verifier) != it->code_challenge)
            return error_reply(400, QStringLiteral("invalid_code_verifier"),
                QStringLiteral("The login challenge proof did not match."));
        // Spent before the fields are judged: a registration refused below for a short password or
        // a taken name needs a new challenge.
        it->status = QStringLiteral("consumed");
        if (username.trimmed().isEmpty() || !email.contains(QLatin1Char('@'))
            || password.size() < 8)
            return error_reply(422, QStringLiteral("invalid_registration"),
                QStringLiteral("Enter a username, an e-mail address and a "
                               "password of at least 8 characters."));
        if (s.account_by_login(username) || s.account_by_login(email))
            return error_reply(409, QStringLiteral("username_taken"),
                QStringLiteral("That username or e-mail address is already "
                               "registered."));
        // The account starts unverified but gets a session at once. /me answers that session with
        // 403 until the e-mail address is verified, after which the same cookie works without a
        // new sign-in.
        const QString guid = s.add_unverified_account(username, email, password, region);
        mail_email_verification(guid, region);
        const auto [cookie, header]
            = s.open_session(guid, region, false);
        DevReply reply = json_reply(200,
            { { QStringLiteral("email_verification_required"), true },
                { QStringLiteral("verification_required"), true },
                { QStringLiteral("message"),
                    QStringLiteral("Check your e-mail to verify your "
                                   "account.") } });
        reply.headers.append(std::pair<QByteArray, QByteArray>("Set-Cookie", header));
        return reply;
    }
    return std::nullopt;
}

// The control routes that tests and the printed links use. Only the check page touches accounts_
// directly and locks for it; the other branches call methods that lock for themselves, so the lock
// must not be taken for the whole function. A body that is not a JSON object reads as one without
// members.
std::optional<DevReply> DevService::control_accounts(const DevRequest &request)
{
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString &path = request.path;
    // Placed before the POST test because a browser opens this page with GET. Like the native page
    // it works once: a challenge that is not pending gets the 404 page.
    if (path == QLatin1String("/__dev/desktop-login-challenge")) {
        const QString id = QUrlQuery(request.query)
                               .queryItemValue(QStringLiteral("challenge_id"), QUrl::FullyDecoded);
        QMutexLocker lock(&mutex_);
        auto it = accounts_->challenges.find(id);
        DevReply reply;
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html"));
        if (it == accounts_->challenges.end() || it->native
            || accounts_->effective_status(*it) != QLatin1String("pending")) {
            reply.status = 404;
            reply.body = "<!doctype html><p>This verification link is no longer valid.</p>";
            return reply;
        }
        it->status = QStringLiteral("verified");
        reply.body = "<!doctype html><p>Verified. Return to the app.</p>";
        return reply;
    }
    if (request.method != "POST")
        return std::nullopt;
    if (path == QLatin1String("/__dev/accounts")) {
        DevAccount account;
        account.username = body.value(QStringLiteral("username")).toString();
        account.email = body.value(QStringLiteral("email")).toString();
        account.password = body.value(QStringLiteral("password")).toString();
        account.home_vertical = body.value(QStringLiteral("home_vertical")).toString();
        // Verified unless the request says otherwise, so a plain test account can sign in right
        // away.
        account.email_verified = body.value(QStringLiteral("email_verified")).toBool(true);
        // Without this member the secret is empty, which turns the second factor off for the
        // account.
        account.totp_secret = QByteArray::fromHex(
            body.value(QStringLiteral("totp_secret_hex")).toString().toLatin1());
        for (const QJsonValue &code : body.value(QStringLiteral("recovery_codes")).toArray())
            account.recovery_codes.append(code.toString());
        if (account.username.isEmpty() || account.password.isEmpty())
            return error_reply(400, QStringLiteral("invalid_request"));
        return json_reply(201, { { QStringLiteral("global_account_guid"), add_account(account) } });
    }
    if (path == QLatin1String("/__dev/accounts/revoke-sessions")) {
        // A sign-out elsewhere or an expiry: every session of the account ends.
        const qint64 ended = end_sessions(body.value(QStringLiteral("username")).toString());
        // A negative count stands for an unknown account. Zero is a success: the account had no
        // session to end.
        if (ended < 0)
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, { { QStringLiteral("sessions_ended"), ended } });
    }
    if (path == QLatin1String("/__dev/accounts/verify-email")) {
        if (!set_email_verified(body.value(QStringLiteral("username")).toString(), true))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/challenges/status")) {
        if (!set_challenge_status(body.value(QStringLiteral("challenge_id")).toString(),
                body.value(QStringLiteral("status")).toString()))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/desktop-challenges/verify-next")) {
        // Brought to the same form as the stored regions before the lookup. An empty region skips
        // the check and lets verify_next_desktop_challenge pick the first one.
        const QString region = body.value(QStringLiteral("region")).toString().trimmed().toUpper();
        if (!region.isEmpty() && !regions().contains(region))
            return error_reply(404, QStringLiteral("not_found"));
        verify_next_desktop_challenge(region);
        return json_reply(200, {});
    }
    return std::nullopt;
}

} // namespace vorlen::devservice
