// The vault's anonymous routes: branding logos and the public Vault Intake, named by tokens.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QCryptographicHash>
#include <QJsonArray>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Serves logos, a verification page and the intake steps to callers known only by a token or id in
// the path. A sender reads the intake's settings and then opens a challenge, which also creates an
// upload session under the token sent back. The four upload steps then go to handlers that get a
// default Access, with the intake passed through a member set just before the call. Reading back a
// sender's note is the exception, since it works on a given vault and Access.
constexpr std::int64_t kChallengeSeconds = 600;
constexpr int kMaxSenderNote = 1000;

// An unknown token, an intake that is inactive or expired, a vault pending deletion and an unknown
// subroute all get this one answer, so a sender cannot tell these cases apart.
DevReply intake_not_found()
{
    return DevService::VaultRoutes::refuse(404, QStringLiteral("vault_intake_not_found"), QStringLiteral("no such intake"));
}

// Equal in time that does not depend on where they differ.
bool same_bytes(const QByteArray &a, const QByteArray &b)
{
    // Only the content comparison has steady timing; a difference in length returns at once. The
    // fresh SHA-256 digest passed in below has 32 bytes whatever code was sent, so its length says
    // nothing about the code.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Differing bits pile up in diff and are never cleared: 0x41 against 0x43 leaves 0x02, and
    // later equal bytes keep it. Leaving the loop early would make the time depend on the position
    // of the first difference.
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

} // namespace

// Returns a pointer into the vault's own intake list and sets *vault only on success, so callers
// must test the result before using either. Both pointers are good only while those containers
// stay unchanged.
DevService::Vault::Intake *DevService::VaultRoutes::active_intake(const QString &token, Record **vault)
{
    // Without this, a path with no token would match an intake whose token is empty.
    if (token.isEmpty())
        return nullptr;
    for (Record &record : v.vaults) {
        if (!record.is_vault_intake || record.pending_delete())
            continue;
        for (Vault::Intake &intake : record.intakes) {
            if (intake.token != token || intake.status != QLatin1String("active"))
                continue;
            // With 7 days the limit is created_at + 604800, and the intake is already closed at
            // that exact second. The status stays "active" in the record, because expiry is worked
            // out on each lookup.
            const QJsonObject &settings = record.intake_settings.settings;
            // An intake that expires by itself closes after its days on the service clock.
            if (settings.value(QStringLiteral("auto_expire")).toBool()
                && intake.created_at + settings.value(QStringLiteral("expire_after_days")).toInteger() * 24 * 3600 <= now)
                return nullptr;
            *vault = &record;
            return &intake;
        }
    }
    return nullptr;
}

// An empty result means the upload may go on. The shape of both fields is checked before any
// setting, so a malformed access code is refused even where the intake asks for none.
std::optional<DevReply> DevService::VaultRoutes::refuse_intake_rules(
    const Record &vault, const QJsonObject &body, bool directories) const
{
    const QJsonObject &settings = vault.intake_settings.settings;
    const QJsonValue note = body.value(QStringLiteral("sender_note"));
    const QJsonValue code = body.value(QStringLiteral("access_code"));
    // contains() separates a missing key from an explicit null: leaving sender_note out passes
    // here, while null, a number or "" is refused.
    if ((body.contains(QStringLiteral("sender_note")) && (!note.isString() || note.toString().isEmpty()))
        || (body.contains(QStringLiteral("access_code")) && (!code.isString() || code.toString().isEmpty())))
        return invalid(QStringLiteral("a note and an access code are text"));
    // QString counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two of the 1000.
    if (note.toString().size() > kMaxSenderNote)
        return invalid(QStringLiteral("a note is at most 1000 characters"));
    // Empty strings were refused above, so being a string is enough to prove that there is a note.
    if (settings.value(QStringLiteral("require_sender_note")).toBool() && !note.isString())
        return refuse(400, QStringLiteral("vault_intake_sender_note_required"), QStringLiteral("this intake asks for a note"));
    if (settings.value(QStringLiteral("require_access_code")).toBool()) {
        const QByteArray hash = QCryptographicHash::hash(
            vault.intake_settings.access_code_salt + code.toString().toUtf8(), QCryptographicHash::Sha256);
        // A missing code would hash as the salt alone, hence the isString test. If a code is
        // required but no hash is stored, every upload is refused rather than let through.
        if (!code.isString() || vault.intake_settings.access_code_hash.isEmpty()
            || !same_bytes(hash, vault.intake_settings.access_code_hash))
            return refuse(403, QStringLiteral("vault_intake_access_code_invalid"), QStringLiteral("the access code is not right"));
    }
    if (directories && !settings.value(QStringLiteral("allow_directory_uploads")).toBool())
        return refuse(403, QStringLiteral("vault_intake_directories_not_allowed"), QStringLiteral("this intake takes files only"));
    return std::nullopt;
}

// The two prefixes tested here are peeled off first; any other path is cut after 21 characters and
// read as an intake path, so the caller must pass only paths of that shape. Every branch returns a
// reply.
std::optional<DevReply> DevService::VaultRoutes::route_public()
{
    const QString &path = request.path;
    purge();
    if (path.startsWith(QLatin1String("/api/v1/vault-branding/"))) {
        if (request.method != "GET")
            return refuse(405, QStringLiteral("method_not_allowed"), QStringLiteral("wrong method"));
        const QString token = path.mid(23);
        for (const Record &vault : std::as_const(v.vaults)) {
            // The test for a stored logo matters because delete_logo leaves an empty token, which
            // a path ending right after the prefix would otherwise match. Switching branding off
            // hides the logo here but keeps its bytes.
            if (!vault.logo.isEmpty() && vault.logo_token == token && vault.branding_enabled) {
                DevReply reply;
                reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", vault.logo_content_type.toLatin1()));
                // Stops browsers from guessing another type than the one stored with the logo.
                reply.headers.append(std::pair<QByteArray, QByteArray>("X-Content-Type-Options", "nosniff"));
                reply.body = vault.logo;
                return reply;
            }
        }
        return refuse(404, QStringLiteral("not_found"), QStringLiteral("no such logo"));
    }

    if (path.startsWith(QLatin1String("/vault-intake-verify/"))) {
        // The page a sender's browser opens; the test's switch decides the outcome.
        const auto challenge = v.intake_challenges.constFind(path.mid(21));
        // A wrong method gets the same 404 as an unknown id. Opening the page changes nothing in
        // the challenge.
        if (request.method != "GET" || challenge == v.intake_challenges.constEnd())
            return refuse(404, QStringLiteral("not_found"), QStringLiteral("no such challenge"));
        DevReply page;
        page.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html; charset=utf-8"));
        page.body = "<!doctype html><title>Verification</title><p>Human verification for a Vault Intake upload.</p>\n";
        return page;
    }

    // The intake's token is the capability: no session is read, a cookie is only logged.
    const QStringList parts = path.mid(21).split(QLatin1Char('/'));
    Record *vault = nullptr;
    Vault::Intake *intake = active_intake(parts.front(), &vault);
    // For "tok/verification-challenges/c1/status" there are four parts, and rest is everything
    // after "tok/". Both "tok" and "tok/" give an empty rest, which is the route that shows the
    // intake.
    const QString rest = parts.mid(1).join(QLatin1Char('/'));
    const bool status_route = parts.size() == 4 && parts.at(1) == QLatin1String("verification-challenges")
        && parts.at(3) == QLatin1String("status");
    static const QStringList uploads = { QStringLiteral("prepare-upload"), QStringLiteral("refresh-upload"),
        QStringLiteral("complete-upload"), QStringLiteral("finalize-upload") };
    // The route and method are judged before the lookup result, so a wrong method gets 405 whether
    // or not the token exists.
    QByteArray wanted;
    if (rest.isEmpty() || status_route)
        wanted = "GET";
    else if (rest == QLatin1String("verification-challenges") || uploads.contains(rest))
        wanted = "POST";
    else
        return intake_not_found();
    if (request.method != wanted)
        return refuse(405, QStringLiteral("method_not_allowed"), QStringLiteral("wrong method"));
    if (!intake)
        return intake_not_found();
    if (!request.query.isEmpty())
        return invalid(QStringLiteral("this route takes no query"));
    const QJsonObject &settings = vault->intake_settings.settings;

    if (rest.isEmpty()) {
        // A copy, so the added flag never reaches the stored settings. Everything in that object
        // is shown to anonymous callers, so a value that must stay private belongs outside it, as
        // the salt and hash do.
        QJsonObject shown = settings;
        shown.insert(QStringLiteral("access_code_configured"), !vault->intake_settings.access_code_hash.isEmpty());
        return json_reply(200,
            { { QStringLiteral("vault_id"), vault->id }, { QStringLiteral("name"), vault->display_name },
                { QStringLiteral("status"), intake->status },
                { QStringLiteral("vault_intake_public_key_b64"), vault->vault_intake_public_key_b64 },
                { QStringLiteral("vault_intake_key_algorithm"), vault->vault_intake_key_algorithm },
                { QStringLiteral("vault_intake_settings"), shown } });
    }
    const auto challenge_json = [this](const Vault::IntakeChallenge &challenge) {
        // Expiry is computed for the reply and not stored. A pending challenge made at second 1000
        // reads "expired" from second 1600 on; a verified one stays verified.
        const QString status = challenge.status == QLatin1String("pending") && challenge.expires_at <= now
            ? QStringLiteral("expired")
            : challenge.status;
        return QJsonObject { { QStringLiteral("challenge_id"), challenge.id }, { QStringLiteral("status"), status },
            { QStringLiteral("verified"), status == QLatin1String("verified") },
            { QStringLiteral("expires_at"), static_cast<qint64>(challenge.expires_at) } };
    };
    if (rest == QLatin1String("verification-challenges")) {
        const auto body = json_object_body(request);
        if (!body || !body->isEmpty())
            return invalid(QStringLiteral("the body is exactly {}"));
        Vault::IntakeChallenge challenge;
        challenge.id = new_uuid();
        challenge.intake_token = intake->token;
        challenge.upload_prepare_token = random_token(32);
        challenge.expires_at = now + kChallengeSeconds;
        // The default of true means that an intake without this setting still asks for
        // verification.
        const bool needs_check = settings.value(QStringLiteral("require_human_verification")).toBool(true);
        if (!needs_check)
            challenge.status = QStringLiteral("verified");
        // Its session exists from now on and authorises uploads once verified.
        Vault::UploadSession session;
        // The challenge and the session share one token, so the sender holds a single value
        // through verification and upload.
        session.token = challenge.upload_prepare_token;
        session.vault_id = vault->id;
        // Counted from the challenge's end, so a sender verified at the last moment still has the
        // full session time.
        session.expires_at = challenge.expires_at + Vault::kUploadSessionSeconds;
        session.intake_token = intake->token;
        session.verified = !needs_check;
        add_session(session);
        v.intake_challenges.insert(challenge.id, challenge);
        QJsonObject reply = challenge_json(challenge);
        reply.insert(QStringLiteral("challenge_url"), QStringLiteral("/vault-intake-verify/%1").arg(challenge.id));
        reply.insert(QStringLiteral("upload_prepare_token"), challenge.upload_prepare_token);
        return json_reply(201, reply);
    }
    if (status_route) {
        const auto challenge = v.intake_challenges.constFind(parts.at(2));
        // The challenge must belong to the intake in the path; another intake's challenge looks
        // like an unknown one.
        if (challenge == v.intake_challenges.constEnd() || challenge->intake_token != intake->token)
            return refuse(404, QStringLiteral("vault_intake_challenge_not_found"), QStringLiteral("no such challenge"));
        return json_reply(200, challenge_json(*challenge));
    }
    const Access sender; // the intake call's own rules stand in for access
    // Must be set before the handlers below are called, since their arguments do not name the
    // intake.
    intake_call = IntakeCall { intake };
    if (rest == QLatin1String("prepare-upload"))
        return prepare_upload(*vault, sender);
    if (rest == QLatin1String("refresh-upload"))
        return refresh_upload(*vault, sender);
    if (rest == QLatin1String("complete-upload"))
        return complete_upload(*vault, sender);
    // Only finalize-upload is left here, because the uploads list let in just four names. A name
    // added to that list needs its own branch above, or it would end up here.
    return finalize_upload(*vault, sender);
}

DevReply DevService::VaultRoutes::intake_sender_note(Record &vault, const Access &access, const QString &object_id)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    const auto it = vault.objects.constFind(object_id);
    // The end test must come before it->folder is read. A malformed id, an unknown one, a folder
    // and a file outside the caller's scope all get the same 404.
    if (!lower_uuid(object_id) || it == vault.objects.constEnd() || it->folder || !in_scope(vault, access, object_id))
        return refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such file"));
    // The note is returned as stored, still encrypted; null tells the client that the file has
    // none.
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), object_id },
            { QStringLiteral("encrypted_sender_note"),
                it->encrypted_sender_note.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(it->encrypted_sender_note) } });
}

} // namespace vorlen::devservice
