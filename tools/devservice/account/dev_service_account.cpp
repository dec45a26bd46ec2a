// Account operations, workspace product context and component releases of the local service.
#include "devservice/core/dev_service.h"
#include "devservice/account/dev_service_product.h"
#include "devservice/core/dev_service_reply.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrlQuery>

namespace vorlen::devservice {

namespace {

// What the release listing and its tickets state about a package; the overrides let a test
// publish wrong metadata for good bytes.
QString stated_digest(const DevRelease &release)
{
    // The override wins whenever it is set and is passed on as given, with no check that it looks
    // like a digest; otherwise the lower-case hex SHA-256 of the stored bytes is computed on each
    // call.
    if (!release.sha256_override.isEmpty())
        return release.sha256_override;
    return QString::fromLatin1(
        QCryptographicHash::hash(release.package, QCryptographicHash::Sha256).toHex());
}

// Zero is a real override here, only a negative value means "use the true size": a 5-byte package
// is stated as 5 with -1 and as 0 with 0. control_product() therefore reads a missing field as -1.
qint64 stated_size(const DevRelease &release)
{
    return release.byte_size_override >= 0 ? static_cast<qint64>(release.byte_size_override)
                                           : static_cast<qint64>(release.package.size());
}

// Refuses a body in the other encoding, so that encoding faults of clients show.
std::optional<QJsonObject> account_json_body(const DevRequest &request, DevReply *refusal)
{
    // The media type is judged before the body, so a well-formed body under the wrong type still
    // gets 415 and not 400. On nothing returned, `refusal` holds the reply to send; on success it
    // is left untouched.
    if (media_type(request) != QLatin1String("application/json")) {
        *refusal = error_reply(415, QStringLiteral("unsupported_media_type"));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // A valid array is refused like broken text, and so is an empty body: a POST without arguments
    // must still carry an object such as {}.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *refusal = error_reply(400, QStringLiteral("invalid_json"));
        return std::nullopt;
    }
    return document.object();
}

// Same contract as account_json_body(): either the fields, or nothing with `refusal` filled in.
std::optional<QHash<QString, QString>> form_body(const DevRequest &request, DevReply *refusal)
{
    if (media_type(request) != QLatin1String("application/x-www-form-urlencoded")) {
        *refusal = error_reply(415, QStringLiteral("unsupported_media_type"));
        return std::nullopt;
    }
    QHash<QString, QString> fields;
    // Splitting an empty array gives one empty item, which would turn into a field with an empty
    // name and spoil the checks on the number of fields.
    if (request.body.isEmpty())
        return fields;
    // The body is split before anything is decoded, so "%26" and "%3D" inside a value stay data.
    // When a name comes twice, the later value replaces the earlier one.
    for (const QByteArray &item : request.body.split('&')) {
        // Only the first "=" separates: "code=a=b" gives "code" the value "a=b". An item without
        // "=" becomes a name with an empty value.
        const qsizetype eq = item.indexOf('=');
        // "+" is never a space: the clients percent-encode one.
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(eq < 0 ? item : item.left(eq))),
            QString::fromUtf8(QByteArray::fromPercentEncoding(eq < 0 ? QByteArray() : item.mid(eq + 1))));
    }
    return fields;
}

// The closed list of names that save-user-account-settings accepts; a setting missing here is
// refused with 400.
const QStringList &settings_keys()
{
    static const QStringList keys = { QStringLiteral("client_side_encryption_enabled"),
        QStringLiteral("resumable_transfers_enabled"),
        QStringLiteral("detailed_transfer_tracking_enabled"),
        QStringLiteral("store_file_names_enabled") };
    return keys;
}

} // namespace

// Replaces the whole object kept for the team, nothing is merged. An empty team id addresses the
// entry that applies outside any team, the one the settings branch consults for the plan.
void DevService::set_entitlements(const QString &team_id, const QJsonObject &entitlements)
{
    QMutexLocker lock(&mutex_);
    product_->entitlements.insert(team_id, entitlements);
}

// The bytes are kept unparsed and active-file-passes sends them back as they are, so a test can
// also serve a body that is not valid JSON.
void DevService::set_file_passes(const QString &team_id, const QByteArray &body)
{
    QMutexLocker lock(&mutex_);
    product_->file_passes.insert(team_id, body);
}

// While the mark is set, saving the account's settings is answered with 409. Marks are kept by
// account guid, so they outlast a change of username.
void DevService::set_account_moving_region(const QString &username, bool moving)
{
    QMutexLocker lock(&mutex_);
    // The lookup relies on the lock taken above, as its name says; keep this order.
    const QString guid = account_guid_locked(username);
    if (moving)
        product_->moving_region.insert(guid);
    else
        product_->moving_region.remove(guid);
}

// Takes the service lock itself, so it must not be called from dispatch_product(), which already
// runs under it.
QString DevService::publish_release(const DevRelease &release)
{
    QMutexLocker lock(&mutex_);
    DevRelease stored = release;
    // The generated id counts the releases already stored: the first one gets "asset-1", the third
    // "asset-3". An id given by the caller is kept as it is.
    if (stored.asset_id.isEmpty())
        stored.asset_id = QStringLiteral("asset-%1").arg(product_->releases.size() + 1);
    product_->releases.append(stored);
    return stored.asset_id;
}

// Answers one request, or gives nothing when the path belongs to neither product nor account
// routes, so that the caller can try elsewhere. The caller must hold the service lock. Public
// routes come first; `signed_in_account` is asked only once a path is known to need a session.
// From there the order is session, method, body, then the route's own checks, and that order
// decides which error a client sees when several apply.
std::optional<DevReply> DevService::dispatch_product(const QString &region,
    const DevRequest &request, const std::function<DevAccount *()> &signed_in_account)
{
    Product &p = *product_;
    const QString &path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    const QUrlQuery query(request.query);

    // --- component releases (no session) ---
    if (path == QLatin1String("/api/v1/components/releases/latest")) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        // This route is public, and a client that sends its cookies along is told so with 400
        // instead of being served.
        if (!request.header_values("Cookie").isEmpty())
            return error_reply(400, QStringLiteral("unexpected_credentials"));
        const QString code = query.queryItemValue(QStringLiteral("component_code"));
        const QString channel = query.queryItemValue(QStringLiteral("distribution_channel"));
        // A missing or non-numeric version code leaves `ok` false and ends in 400. The channel is
        // not required: a missing one is an empty string and matches releases published without a
        // channel.
        bool ok = false;
        const qint64 current
            = query.queryItemValue(QStringLiteral("current_version_code")).toLongLong(&ok);
        if (code.isEmpty() || !ok)
            return error_reply(400, QStringLiteral("invalid_request"));
        // The loop runs to its end on purpose of order: the last match wins, so the release
        // published most recently is the one offered, even when its version code is lower. The
        // pointer stays valid because the list cannot change under the lock.
        const DevRelease *found = nullptr;
        for (const DevRelease &release : p.releases) {
            if (release.component_code == code && release.distribution_channel == channel)
                found = &release;
        }
        if (!found)
            return error_reply(404, QStringLiteral("release_not_found"));
        // Size and digest come from the stated_ helpers, as in the ticket below, so the listing
        // and the ticket agree on a release even when its metadata is overridden.
        QJsonObject asset { { QStringLiteral("asset_id"), found->asset_id },
            { QStringLiteral("asset_role"), QStringLiteral("primary") },
            { QStringLiteral("filename"), found->filename },
            { QStringLiteral("display_label"), found->filename },
            { QStringLiteral("content_type"), QStringLiteral("application/octet-stream") },
            { QStringLiteral("byte_size"), stated_size(*found) },
            { QStringLiteral("sha256"), stated_digest(*found) },
            { QStringLiteral("metadata"), QJsonObject() } };
        // Only a strictly higher code is an update: with 12 stored, a client at 12 gets false and
        // one at 11 gets true. `mandatory` is reported as published, whether or not there is an
        // update.
        return json_reply(200,
            { { QStringLiteral("update_available"), found->latest_version_code > current },
                { QStringLiteral("mandatory"), found->mandatory },
                { QStringLiteral("current_version_code"), current },
                { QStringLiteral("latest_version"), found->latest_version },
                { QStringLiteral("latest_version_code"), static_cast<qint64>(found->latest_version_code) },
                { QStringLiteral("minimum_supported_version_code"), QStringLiteral("1") },
                { QStringLiteral("release_notes_url"), QString() },
                { QStringLiteral("component_code"), code },
                { QStringLiteral("distribution_channel"), channel },
                { QStringLiteral("assets"), QJsonArray { asset } } });
    }
    if (path == QLatin1String("/api/v1/components/releases/download-ticket")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        DevReply refusal;
        const auto body = account_json_body(request, &refusal);
        if (!body)
            return refusal;
        // The version code must be a JSON number, so "7" in quotes is refused. The `desktop`
        // object must have exactly 11 members; their names and values are not looked at, but one
        // more or one fewer gives 400.
        if (!body->value(QStringLiteral("current_version_code")).isDouble()
            || !body->value(QStringLiteral("desktop")).isObject()
            || body->value(QStringLiteral("desktop")).toObject().size() != 11)
            return error_reply(400, QStringLiteral("invalid_request"));
        const QString asset_id = body->value(QStringLiteral("asset_id")).toString();
        // Both the asset id and the component code must match. A known asset asked for under
        // another component's code gets the same 404 as an unknown one.
        for (const DevRelease &release : p.releases) {
            if (release.asset_id != asset_id
                || release.component_code != body->value(QStringLiteral("component_code")).toString())
                continue;
            // The service lock is held here: base_url() would take it again.
            QUrl url = base_url_locked(region);
            // The path must keep the form that the "/packages/" branch below takes apart again.
            url.setPath(QStringLiteral("/packages/%1").arg(asset_id));
            return json_reply(200,
                { { QStringLiteral("asset_id"), asset_id },
                    { QStringLiteral("download_url"), url.toString() },
                    { QStringLiteral("sha256"), stated_digest(release) },
                    { QStringLiteral("byte_size"), stated_size(release) },
                    { QStringLiteral("filename"), release.filename },
                    { QStringLiteral("expires_at"), QStringLiteral("2099-01-01T00:00:00.000Z") },
                    { QStringLiteral("expires_in_seconds"), 900 } });
        }
        return error_reply(404, QStringLiteral("asset_not_found"));
    }
    if (path.startsWith(QLatin1String("/packages/"))) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        // Ten is the length of "/packages/": "/packages/asset-1" leaves "asset-1". Change the two
        // together.
        const QString asset_id = path.mid(10);
        for (const DevRelease &release : p.releases) {
            if (release.asset_id == asset_id) {
                DevReply reply;
                reply.headers.append(std::pair<QByteArray, QByteArray>(
                    "Content-Type", "application/octet-stream"));
                // These are the stored bytes whatever the overrides say, so a client that checks
                // size or digest against its ticket sees the mismatch here.
                reply.body = release.package;
                return reply;
            }
        }
        return error_reply(404, QStringLiteral("not_found"));
    }

    // --- workspace product context ---
    static const QStringList product_paths = { QStringLiteral("/api/v1/get-user-entitlements"),
        QStringLiteral("/api/v1/get-user-account-settings"),
        QStringLiteral("/api/v1/get-team-entitlements"),
        QStringLiteral("/api/v1/get-team-account-settings"),
        QStringLiteral("/api/v1/active-file-passes") };
    // Each path listed here needs its own branch further down. One without a branch would run on
    // into the account deletion code at the end of this method, where only the confirmation path
    // is meant to arrive.
    static const QStringList account_paths = { QStringLiteral("/api/v1/save-user-account-settings"),
        QStringLiteral("/api/v1/account/profile"), QStringLiteral("/api/v1/update-username"),
        QStringLiteral("/api/v1/update-email"), QStringLiteral("/api/v1/update-password"),
        QStringLiteral("/api/v1/resend-verification-email"), QStringLiteral("/api/v1/mfa/status"),
        QStringLiteral("/api/v1/mfa/totp/enroll/start"),
        QStringLiteral("/api/v1/mfa/totp/enroll/confirm"),
        QStringLiteral("/api/v1/mfa/recovery-codes/regenerate"), QStringLiteral("/api/v1/mfa/disable"),
        QStringLiteral("/api/v1/account/sessions"), QStringLiteral("/api/v1/account/sessions/revoke"),
        QStringLiteral("/api/v1/account-deletion/status"),
        QStringLiteral("/api/v1/account-deletion/request"),
        QStringLiteral("/api/v1/account-deletion/confirm") };
    // Answered before the session check, so a client can read the limits while signed out. The two
    // numbers repeat the limits that update-password and update-username apply and must change
    // with them.
    if (path == QLatin1String("/api/v1/native-account-policy")) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        return json_reply(200,
            { { QStringLiteral("password_min_length"), 8 },
                { QStringLiteral("username_max_length"), 64 } });
    }
    // Unknown paths leave here without the session being looked up, so they never turn into a 401.
    if (!product_paths.contains(path) && !account_paths.contains(path))
        return std::nullopt;

    DevAccount *account = signed_in_account();
    if (!account)
        return error_reply(401, QStringLiteral("session_expired"));
    const QString guid = account->global_account_guid;

    if (product_paths.contains(path)) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        // True for get-team-entitlements and get-team-account-settings, which need a team id. The
        // other three paths may carry one or not; when they do, membership is checked for them as
        // well.
        const bool team_path = path.contains(QLatin1String("-team-"));
        const QString team_id = query.queryItemValue(QStringLiteral("team_id"), QUrl::FullyDecoded);
        if (team_path && team_id.isEmpty())
            return error_reply(400, QStringLiteral("team_id_required"));
        // A team's limits, settings and passes are only its active members' to read.
        if (!team_id.isEmpty() && !team_member_locked(team_id, guid))
            return error_reply(403, QStringLiteral("team_access_denied"));
        // The path's ending picks the reply, and active-file-passes is what remains after both
        // tests. Entitlements follow the team id even on the user path; an empty id asks for those
        // outside any team.
        if (path.endsWith(QLatin1String("entitlements")))
            return json_reply(200, p.entitlements_for(team_id));
        // Settings of teams and of users share one table, keyed by team id or account guid. The
        // user path uses the guid even when a team id was sent.
        if (path.endsWith(QLatin1String("account-settings")))
            return json_reply(200, p.settings_for(team_path ? team_id : guid));
        DevReply reply;
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
        // Without stored passes the reply is an empty JSON array, so a client can parse it the
        // same way.
        reply.body = p.file_passes.value(team_id, QByteArrayLiteral("[]"));
        return reply;
    }

    static const QStringList get_paths = { QStringLiteral("/api/v1/account/profile"),
        QStringLiteral("/api/v1/mfa/status"), QStringLiteral("/api/v1/account/sessions"),
        QStringLiteral("/api/v1/account-deletion/status") };
    static const QStringList form_paths = { QStringLiteral("/api/v1/update-username"),
        QStringLiteral("/api/v1/update-email"), QStringLiteral("/api/v1/update-password") };
    // The first test is true when path and method disagree: POST on the profile (true against
    // false) and GET on update-email (false against true). PUT on update-email passes it as false
    // against false, which is why the second test is needed.
    if (get_paths.contains(path) != get || (!get && !post))
        return error_reply(405, QStringLiteral("method_not_allowed"));
    // After this block a GET has neither body, a POST to a form path has `form`, and any other
    // POST has `json`. The branches below dereference them without asking, so a path moved between
    // the lists must have its branch changed too.
    DevReply refusal;
    std::optional<QJsonObject> json;
    std::optional<QHash<QString, QString>> form;
    if (post && form_paths.contains(path)) {
        if (!(form = form_body(request, &refusal)))
            return refusal;
    } else if (post) {
        if (!(json = account_json_body(request, &refusal)))
            return refusal;
    }
    // Read once for the whole request. The enrolment and disable branches change the account's
    // secret, but this value keeps telling how the request began.
    const bool totp = !account->totp_secret.isEmpty();
    // Not a pure test: a matching recovery code is removed from the account and cannot be used
    // again. Callers therefore compare the password first and rely on || to stop, so a wrong
    // password costs no code. A recovery code, when present, decides alone and `code` is ignored.
    // Without a second factor the answer is true.
    auto second_factor_ok = [&](const QString &code, const QString &recovery) {
        if (!totp)
            return true;
        if (!recovery.isEmpty())
            return account->recovery_codes.removeOne(recovery);
        // Codes of the neighbouring steps count too: at clock 1000 those for 970, 1000 and 1030
        // are accepted, which forgives a small clock difference and a code typed just as it
        // changed.
        const std::int64_t t = product_clock();
        for (std::int64_t step = -1; step <= 1; ++step) {
            if (totp_code(account->totp_secret, t + step * 30) == code)
                return true;
        }
        return false;
    };
    // Checks one {"type", "value"} object, the single proof that revoking a session and requesting
    // deletion ask for. A missing or mistyped credential becomes an empty object and ends at the
    // final false.
    auto credential_ok = [&](const QJsonValue &value) {
        const QJsonObject credential = value.toObject();
        const QString type = credential.value(QStringLiteral("type")).toString();
        const QString secret = credential.value(QStringLiteral("value")).toString();
        // The test for an empty secret keeps an account without a password from being matched by
        // an empty value.
        if (type == QLatin1String("password"))
            return !secret.isEmpty() && secret == account->password;
        // `totp` must come first: second_factor_ok() answers true for an account without a second
        // factor, and any code would then do.
        if (type == QLatin1String("totp"))
            return totp && second_factor_ok(secret, QString());
        // As above, a match uses the recovery code up.
        if (type == QLatin1String("recovery_code"))
            return totp && account->recovery_codes.removeOne(secret);
        return false;
    };
    auto invalid_credentials = [] {
        return error_reply(401, QStringLiteral("invalid_credentials"));
    };

    // An address being changed is shown beside the current one, and as null when no change is
    // pending.
    if (path == QLatin1String("/api/v1/account/profile")) {
        return json_reply(200,
            { { QStringLiteral("username"), account->username },
                { QStringLiteral("email"), account->email },
                { QStringLiteral("pending_email"),
                    p.pending_email.contains(guid) ? QJsonValue(p.pending_email.value(guid))
                                                   : QJsonValue(QJsonValue::Null) } });
    }
    if (path == QLatin1String("/api/v1/save-user-account-settings")) {
        // One setting per request, and it must be a boolean. The size is tested first because
        // begin() on an empty object must not be read.
        if (json->size() != 1 || !settings_keys().contains(json->begin().key())
            || !json->begin().value().isBool())
            return error_reply(400, QStringLiteral("invalid_settings"));
        if (p.moving_region.contains(guid))
            return error_reply(409, QStringLiteral("account_migration_in_progress"));
        // Only switching detailed tracking on depends on the plan; switching it off, and the other
        // three settings, work on any plan. The plan is the one outside any team, set through an
        // empty team id.
        const QString plan = p.entitlements_for(QString()).value(QStringLiteral("plan")).toString();
        if (json->begin().key() == QLatin1String("detailed_transfer_tracking_enabled")
            && json->begin().value().toBool() && plan != QLatin1String("Brenmoor")
            && plan != QLatin1String("Caldrith"))
            return error_reply(403, QStringLiteral("transfer_history_entitlement_required"));
        // The whole object is read, changed in one key and stored again, so the other settings
        // keep their values, and the client gets the full set back.
        QJsonObject settings = p.settings_for(guid);
        settings.insert(json->begin().key(), json->begin().value());
        p.settings.insert(guid, settings);
        return json_reply(200, settings);
    }
    if (path == QLatin1String("/api/v1/update-username")) {
        // Trimmed before the checks, so blanks alone count as empty and do not add to the length:
        // 64 characters pass, 65 give 422. Any further form field is refused as well.
        const QString username = form->value(QStringLiteral("username")).trimmed();
        if (form->size() != 1 || username.isEmpty() || username.size() > 64)
            return error_reply(422, QStringLiteral("invalid_username"));
        account->username = username;
        return json_reply(200, { { QStringLiteral("username"), username } });
    }
    if (path == QLatin1String("/api/v1/update-email")) {
        const QString email = form->value(QStringLiteral("email"));
        if (form->value(QStringLiteral("return_to")) != QLatin1String("/mobile/auth/complete")
            || !email.contains(QLatin1Char('@')))
            return error_reply(400, QStringLiteral("invalid_request"));
        // An account without a password must not pass through a missing field, since both sides
        // would then be empty and equal.
        const bool password_ok = !account->password.isEmpty()
            && form->value(QStringLiteral("current_password")) == account->password;
        const bool factor_ok = totp
            ? second_factor_ok(form->value(QStringLiteral("code")),
                form->value(QStringLiteral("recovery_code")))
            : password_ok;
        if (!factor_ok)
            return invalid_credentials();
        // The address is only noted as pending, replacing an earlier one; the account's own email
        // stays as it was, and the profile shows both.
        p.pending_email.insert(guid, email);
        return json_reply(200, { { QStringLiteral("pending_email"), email } });
    }
    if (path == QLatin1String("/api/v1/update-password")) {
        const QString next = form->value(QStringLiteral("new_password"));
        if (form->value(QStringLiteral("current_password")) != account->password
            || !second_factor_ok(form->value(QStringLiteral("code")),
                form->value(QStringLiteral("recovery_code"))))
            return invalid_credentials();
        if (next.size() < 8)
            return error_reply(422, QStringLiteral("weak_password"));
        account->password = next;
        return json_reply(200, {});
    }
    if (path == QLatin1String("/api/v1/resend-verification-email")) {
        if (json->value(QStringLiteral("return_to")).toString()
            != QLatin1String("/mobile/auth/complete"))
            return error_reply(400, QStringLiteral("invalid_request"));
        // A verified account gets no mail, yet the reply is the same in both cases.
        if (!account->email_verified)
            mail_email_verification(guid, region);
        return json_reply(200, { { QStringLiteral("sent"), true } });
    }
    if (path == QLatin1String("/api/v1/mfa/status")) {
        return json_reply(200,
            { { QStringLiteral("totp_enabled"), totp },
                { QStringLiteral("unused_recovery_code_count"),
                    static_cast<int>(account->recovery_codes.size()) } });
    }
    if (path == QLatin1String("/api/v1/mfa/totp/enroll/start")) {
        if (totp)
            return error_reply(409, QStringLiteral("mfa_already_enabled"));
        if (json->value(QStringLiteral("current_password")).toString() != account->password)
            return invalid_credentials();
        // The secret comes from the guid and the service clock, so under a fixed clock a repeated
        // start gives the same key. SHA-1 serves for its 20-byte result.
        const QByteArray secret = QCryptographicHash::hash(
            guid.toUtf8() + QByteArray::number(product_clock()), QCryptographicHash::Sha1);
        // Kept apart from the account until a code confirms it: an enrolment that is started and
        // dropped does not switch the second factor on. Starting again replaces the pending
        // secret.
        p.pending_totp.insert(guid, secret);
        const QString key = base32(secret);
        return json_reply(200,
            { { QStringLiteral("otpauth_uri"),
                  QStringLiteral("otpauth://totp/VorlenFile:%1?secret=%2")
                      .arg(account->username, key) },
                { QStringLiteral("manual_entry_key"), key } });
    }
    if (path == QLatin1String("/api/v1/mfa/totp/enroll/confirm")) {
        const QByteArray secret = p.pending_totp.value(guid);
        const QString code = json->value(QStringLiteral("code")).toString();
        // The empty secret means that no enrolment was started. Only the code for the current
        // clock value is accepted, without the neighbouring steps that second_factor_ok() allows.
        if (secret.isEmpty() || code != totp_code(secret, product_clock()))
            return error_reply(400, QStringLiteral("invalid_code"));
        // From the next request on the second factor is in force. The pending entry goes, so the
        // same confirmation cannot be repeated.
        account->totp_secret = secret;
        p.pending_totp.remove(guid);
        // Fixed codes, so a test knows them beforehand. The list is replaced, not extended.
        account->recovery_codes = { QStringLiteral("rc-1111"), QStringLiteral("rc-2222") };
        return json_reply(200,
            { { QStringLiteral("recovery_codes"), QJsonArray::fromStringList(account->recovery_codes) } });
    }
    if (path == QLatin1String("/api/v1/mfa/recovery-codes/regenerate")
        || path == QLatin1String("/api/v1/mfa/disable")) {
        if (!totp)
            return error_reply(409, QStringLiteral("mfa_not_enabled"));
        // Both routes ask for the password and the second factor, in this order, so that a
        // recovery code is used up only when the password was right.
        if (json->value(QStringLiteral("current_password")).toString() != account->password
            || !second_factor_ok(json->value(QStringLiteral("code")).toString(),
                json->value(QStringLiteral("recovery_code")).toString()))
            return invalid_credentials();
        if (path.endsWith(QLatin1String("disable"))) {
            // The recovery codes go with the secret; left behind, they would still be counted by
            // mfa/status.
            account->totp_secret.clear();
            account->recovery_codes.clear();
            // Turning the second factor off ends every session of the account.
            (void)end_account_sessions_locked(guid);
            return json_reply(200, { { QStringLiteral("sessions_revoked"), true } });
        }
        // All earlier codes stop working here, the unused ones too.
        account->recovery_codes = { QStringLiteral("rc-3333"), QStringLiteral("rc-4444") };
        return json_reply(200,
            { { QStringLiteral("recovery_codes"), QJsonArray::fromStringList(account->recovery_codes) } });
    }
    if (path == QLatin1String("/api/v1/account/sessions")) {
        return json_reply(200,
            { { QStringLiteral("sessions"), account_sessions_locked(guid, request) },
                { QStringLiteral("truncated"), false }, { QStringLiteral("complete"), true } });
    }
    if (path == QLatin1String("/api/v1/account/sessions/revoke")) {
        if (!credential_ok(json->value(QStringLiteral("credential"))))
            return invalid_credentials();
        const QString session_id = json->value(QStringLiteral("session_id")).toString();
        // Must be read before the revocation, which may remove the very session this request came
        // with. The reply tells the client whether it has just signed itself out.
        const bool was_current = current_session_id_locked(request) == session_id;
        if (!revoke_session_locked(guid, session_id))
            return error_reply(404, QStringLiteral("session_not_found"));
        return json_reply(200, { { QStringLiteral("current"), was_current } });
    }
    if (path == QLatin1String("/api/v1/account-deletion/status")) {
        // In the query this is the text "true". The two deletion POSTs below want the JSON boolean
        // instead, so the string "true" in their body is refused.
        if (query.queryItemValue(QStringLiteral("native_flow")) != QLatin1String("true"))
            return error_reply(400, QStringLiteral("native_flow_required"));
        // These names are the credential types that credential_ok() knows; the last two are
        // offered only when they could succeed, that is with a second factor enrolled.
        QJsonArray methods { QStringLiteral("password") };
        if (totp)
            methods = { QStringLiteral("password"), QStringLiteral("totp"),
                QStringLiteral("recovery_code") };
        return json_reply(200,
            { { QStringLiteral("action"), QStringLiteral("close_account") },
                { QStringLiteral("impact"),
                    QJsonObject { { QStringLiteral("personal_vaults"), 1 },
                        { QStringLiteral("owned_teams"), 0 },
                        { QStringLiteral("owned_team_vaults"), 0 },
                        { QStringLiteral("owned_team_members"), 0 } } },
                { QStringLiteral("credential_methods"), methods },
                { QStringLiteral("request"),
                    QJsonObject { { QStringLiteral("state"),
                                      p.deletion_requested.contains(guid)
                                          ? QStringLiteral("awaiting_confirmation")
                                          : QStringLiteral("none") },
                        { QStringLiteral("confirmation_expires_at"), QJsonValue::Null } } } });
    }
    // deletion request and confirmation
    if (json->value(QStringLiteral("native_flow")) != QJsonValue(true))
        return error_reply(400, QStringLiteral("native_flow_required"));
    if (path == QLatin1String("/api/v1/account-deletion/request")) {
        if (!credential_ok(json->value(QStringLiteral("credential"))))
            return invalid_credentials();
        // A set, so a repeated request adds nothing. The mark makes the status report
        // "awaiting_confirmation" and lets the confirmation through.
        p.deletion_requested.insert(guid);
        return json_reply(200,
            { { QStringLiteral("confirmation_expires_at"),
                static_cast<qint64>(product_clock() + 900) } });
    }
    // Only account-deletion/confirm gets this far; every other account path has returned above. It
    // needs an earlier request by the same account.
    if (!p.deletion_requested.contains(guid))
        return error_reply(409, QStringLiteral("deletion_not_requested"));
    // The request stays on record, so a repeated confirmation gets the same answer.
    return json_reply(200, { { QStringLiteral("state"), QStringLiteral("scheduled") } });
}

// The test controls under "/__dev/", taken without a session. It must be called without the
// service lock, since the setters and publish_release() take it themselves. Nothing is returned
// for other paths and for any method but POST.
std::optional<DevReply> DevService::control_product(const DevRequest &request)
{
    // A body that does not parse becomes an empty object; there is no error of its own, each
    // branch meets it as missing fields.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString &path = request.path;
    if (request.method != "POST")
        return std::nullopt;
    // A missing team id is an empty string, which addresses the entitlements or passes outside any
    // team.
    const QString team_id = body.value(QStringLiteral("team_id")).toString();
    if (path == QLatin1String("/__dev/entitlements")) {
        if (!body.value(QStringLiteral("entitlements")).isObject())
            return error_reply(400, QStringLiteral("invalid_request"));
        set_entitlements(team_id, body.value(QStringLiteral("entitlements")).toObject());
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/file-passes")) {
        // The passes arrive as a JSON string, not as nested JSON, so that their exact bytes reach
        // set_file_passes().
        set_file_passes(team_id, body.value(QStringLiteral("body")).toString().toUtf8());
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/releases")) {
        DevRelease release;
        release.component_code = body.value(QStringLiteral("component_code")).toString();
        release.distribution_channel = body.value(QStringLiteral("distribution_channel")).toString();
        release.latest_version = body.value(QStringLiteral("latest_version")).toString();
        release.latest_version_code = body.value(QStringLiteral("latest_version_code")).toInteger();
        release.mandatory = body.value(QStringLiteral("mandatory")).toBool();
        release.filename = body.value(QStringLiteral("filename")).toString();
        // Decoding stops at the first invalid character instead of skipping it. The result then
        // tests as false and is refused below, so a damaged package is not published cut short.
        const auto package = QByteArray::fromBase64Encoding(
            body.value(QStringLiteral("package_base64")).toString().toLatin1(),
            QByteArray::AbortOnBase64DecodingErrors);
        release.package = package.decoded;
        release.asset_id = body.value(QStringLiteral("asset_id")).toString();
        release.sha256_override = body.value(QStringLiteral("sha256_override")).toString();
        // -1 stands for "not given" and makes stated_size() use the real size; an explicit 0 is
        // kept and stated.
        release.byte_size_override = body.value(QStringLiteral("byte_size_override")).toInteger(-1);
        // Only these fields are required. A missing version code is stored as 0 and a missing
        // channel as an empty string, and an override that contradicts the package is accepted.
        if (release.component_code.isEmpty() || release.filename.isEmpty() || !package
            || release.package.isEmpty())
            return error_reply(400, QStringLiteral("invalid_request"));
        return json_reply(201, { { QStringLiteral("asset_id"), publish_release(release) } });
    }
    return std::nullopt;
}

} // namespace vorlen::devservice
