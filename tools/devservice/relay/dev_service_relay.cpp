/*
 * Answers the relay's REST routes and the /__dev/ control routes over one shared in-memory state
 * of transfers, auth codes, share links and bundles. A request passes the single-link routes, then
 * the bundle routes, then the session and code routes, and an empty result means the path belongs
 * to none of them. The dispatch functions touch the state without locking and count on the caller
 * holding mutex_, while the setters and the control route's helpers take it themselves. The
 * WebSocket broker sees this state through relay_session_view_locked; calls into it go over the
 * service thread or are queued, as its callbacks need the same lock.
 */
#include "devservice/core/dev_service.h"
#include "devservice/account/dev_service_product.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/relay/dev_service_relay.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QMetaObject>
#include <QSet>
#include <QUuid>

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace vorlen::devservice {

namespace {

using Form = QList<std::pair<QString, QString>>;

DevReply relay_invalid_request()
{
    return error_reply(400, QStringLiteral("invalid_request"));
}

// A positive canonical decimal that fits 64 bits.
std::optional<std::int64_t> positive_decimal(const QString &text)
{
    // The pattern refuses "0", "007", "+5" and an empty string, so a missing field read as empty
    // text fails here too. Nineteen digits is the length of the largest 64-bit value.
    static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]{0,18}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    // Nineteen digits can still be too many: 9999999999999999999 passes the pattern but overflows,
    // and then only ok tells that the conversion failed.
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

// A JSON number that is a positive integer of at most 2^53 - 1.
std::optional<std::int64_t> positive_json_integer(const QJsonValue &value)
{
    // JSON text that looks like a number, such as "12", is no double and is refused; sizes sent as
    // strings go through positive_decimal instead.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Above 2^53 - 1 a double no longer holds every integer, so a larger value might already have
    // been rounded while parsing. With the fraction and range ruled out here, the cast below is
    // exact.
    if (!std::isfinite(number) || std::trunc(number) != number || number <= 0
        || number > 9007199254740991.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// The request's JSON object when the body is one and every listed key that is present is a
// string; nothing otherwise.
std::optional<QJsonObject> json_body(const DevRequest &request, const QStringList &text_keys)
{
    // The media type is judged before the body is parsed, so valid JSON sent under another type is
    // refused as well.
    if (media_type(request) != QLatin1String("application/json"))
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    // An absent key passes, and the routes then read it as an empty string through toString(). A
    // key that is present as null or a number is refused, so it can't be mistaken for an absent
    // one.
    for (const QString &key : text_keys) {
        if (object.contains(key) && !object.value(key).isString())
            return std::nullopt;
    }
    return object;
}

// An empty result stands for another media type, which the auth-code routes turn into a 400.
std::optional<Form> relay_form_body(const DevRequest &request)
{
    if (media_type(request) != QLatin1String("application/x-www-form-urlencoded"))
        return std::nullopt;
    return parse_form(request.body);
}

// One pass that can cover a file of up to limit bytes. file_passes_of lets none through with an
// empty id, the id "0" or a limit of 0, so the create route need not check for them.
struct FilePass
{
    QString id;
    std::int64_t limit = 0;
};

// The scope's active passes, read from the raw reply the product routes serve.
QList<FilePass> file_passes_of(const QByteArray &raw)
{
    QList<FilePass> passes;
    // Raw text that is no JSON array yields an empty list here, which the create route reports as
    // no pass being available.
    for (const QJsonValue &entry : QJsonDocument::fromJson(raw).array()) {
        const QJsonObject object = entry.toObject();
        FilePass pass;
        const QJsonValue id = object.value(QStringLiteral("dero_zaru_id"));
        // The id may come as text or as a number; 42 and "42" both end up as "42", the form the
        // request's field is compared in. A missing id turns into "0" and is dropped below.
        pass.id = id.isString() ? id.toString() : QString::number(id.toInteger());
        const QJsonValue decimal = object.value(QStringLiteral("max_file_size_raw_decimal"));
        // The decimal string wins whenever it is present. A malformed one gives a limit of 0 and
        // drops the pass; the numeric field is not tried as a second choice.
        if (decimal.isString())
            pass.limit = positive_decimal(decimal.toString()).value_or(0);
        else
            pass.limit = positive_json_integer(object.value(QStringLiteral("max_file_size_raw")))
                             .value_or(0);
        if (!pass.id.isEmpty() && pass.id != QLatin1String("0") && pass.limit > 0)
            passes.append(pass);
    }
    return passes;
}

QString listener_authority(const QUrl &base)
{
    return QStringLiteral("%1:%2").arg(base.host()).arg(base.port());
}

// A SHA-256 as the clients write it: 64 lower-case hex digits.
bool lower_hex_hash(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(text).hasMatch();
}

// The one unpadded base64url spelling of min..max bytes.
bool relay_canonical_base64url(const QJsonValue &value, qsizetype min, qsizetype max)
{
    if (!value.isString())
        return false;
    const QByteArray text = value.toString().toLatin1();
    if (text.isEmpty() || value.toString().size() != text.size())
        return false;
    // Without the abort flag Qt skips characters outside the alphabet, and a text with stray
    // characters would decode as if they were not there.
    const auto decoded = QByteArray::fromBase64Encoding(text,
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
            | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again and comparing leaves one accepted text per value. "AB" holds the
    // single byte 0 but encodes back as "AA", and "AA==" loses its padding, so both are refused.
    return decoded && decoded.decoded.size() >= min && decoded.decoded.size() <= max
        && decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) == text;
}

// The sizes a sealed single-link descriptor can have.
constexpr qsizetype kDescriptorMinBytes = 41;
// Both bounds count decoded bytes and are themselves allowed. The upper one corresponds to 21899
// characters of unpadded base64url.
constexpr qsizetype kDescriptorMaxBytes = 16424;

// The sizes a sealed bundle manifest can have.
constexpr qsizetype kManifestMinBytes = 41;
// Counted in decoded bytes as well; at this bound the text in the JSON body is 1398155 characters
// long.
constexpr qsizetype kManifestMaxBytes = 1048616;

// Ids are used as hash keys and compared as plain text, so one UUID must have one spelling.
// Upper-case digits and surrounding braces are refused.
bool relay_canonical_uuid(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// A JSON number that is an integer from 0 to 2^53 - 1.
std::optional<std::int64_t> relay_integer_of(const QJsonValue &value)
{
    // Differs from positive_json_integer in accepting 0, which lets a bundle number its children
    // from 0.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0
        || number > 9007199254740991.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

} // namespace

// Replaces the settings as a whole. A caller that wants to change one field has to start from
// relay_settings(), or the other fields fall back to their defaults.
void DevService::set_relay_settings(const DevRelaySettings &settings)
{
    QMutexLocker lock(&mutex_);
    relay_->settings = settings;
}

// Points an existing link at another transfer, gives it a new descriptor, or both, without the
// expected-revision check a client's PUT has to pass. Returns the new revision, or 0 when the link
// or transfer is unknown, the transfer is cancelled or the descriptor is malformed; nothing has
// changed then.
std::int64_t DevService::republish_relay_single_link(
    const QString &locator_hash, const QString &transfer_id, const QString &encrypted_descriptor)
{
    QMutexLocker lock(&mutex_);
    const auto link = relay_->single_links.find(locator_hash);
    const auto transfer = relay_->transfers.constFind(transfer_id);
    if (link == relay_->single_links.end() || transfer == relay_->transfers.constEnd()
        || transfer->cancelled
        || (!encrypted_descriptor.isEmpty()
            && !relay_canonical_base64url(encrypted_descriptor, kDescriptorMinBytes, kDescriptorMaxBytes)))
        return 0;
    link->transfer_id = transfer_id;
    // An empty descriptor keeps the stored one, so a link can be moved to another transfer alone.
    if (!encrypted_descriptor.isEmpty())
        link->encrypted_descriptor = encrypted_descriptor;
    // The raised revision makes a writer that saw the earlier state fail: after a step from 3 to
    // 4, a PUT expecting 3 gets the conflict answer.
    return ++link->revision;
}

// Hands out a copy taken under the lock; changing it has no effect until it goes back through
// set_relay_settings.
DevRelaySettings DevService::relay_settings() const
{
    QMutexLocker lock(&mutex_);
    return relay_->settings;
}

// Marks whether data is moving for the transfer. While the flag is set, releasing the auth code
// bound to it answers 202 and leaves the code held. Returns false for an unknown id.
bool DevService::set_relay_transfer_streaming(const QString &transfer_id, bool streaming)
{
    QMutexLocker lock(&mutex_);
    auto it = relay_->transfers.find(transfer_id);
    if (it == relay_->transfers.end())
        return false;
    it->streaming = streaming;
    return true;
}

bool DevService::set_relay_transfer_complete(const QString &transfer_id)
{
    QMutexLocker lock(&mutex_);
    auto it = relay_->transfers.find(transfer_id);
    if (it == relay_->transfers.end())
        return false;
    // Streaming has to end together with completion, as a flag left set would keep the transfer's
    // auth code from being released.
    it->streaming = false;
    it->complete = true;
    return true;
}

// Marks every child delivered and the bundle finalized in one step under the lock, with no
// capability asked for. Afterwards the cancel route answers a conflict and refresh reports
// "completed". Returns false for an unknown or cancelled bundle.
bool DevService::complete_relay_bundle(const QString &bundle_id)
{
    QMutexLocker lock(&mutex_);
    auto bundle = relay_->bundles.find(bundle_id);
    if (bundle == relay_->bundles.end() || bundle->cancelled)
        return false;
    for (const QString &child_id : std::as_const(bundle->children)) {
        // The bundle route inserts the children's transfers together with the bundle, and id
        // rotation leaves them out, so this look-up finds an existing entry. For an unknown id
        // operator[] would add a blank transfer.
        Relay::Transfer &child = relay_->transfers[child_id];
        child.streaming = false;
        child.complete = true;
    }
    bundle->finalized = true;
    return true;
}

// Takes back the delivery of one child so that it has to be confirmed anew. The result is an HTTP
// status for the control route: 404 for an unknown bundle or a child that isn't in it, 409 once
// the bundle is finalized or cancelled, otherwise 200.
int DevService::unconfirm_relay_bundle_child(const QString &bundle_id, const QString &child_id)
{
    {
        // The inner scope drops the lock before the broker is reached. The broker's callbacks need
        // the same lock, so waiting for the service thread with it held could leave both sides
        // waiting for each other.
        QMutexLocker lock(&mutex_);
        const auto bundle = relay_->bundles.constFind(bundle_id);
        if (bundle == relay_->bundles.constEnd() || !bundle->children.contains(child_id))
            return 404;
        if (bundle->finalized || bundle->cancelled)
            return 409;
        Relay::Transfer &child = relay_->transfers[child_id];
        // A child that is still pending needs no change, and the broker is not told either;
        // repeating the call therefore does no more than the first one did.
        if (!child.complete)
            return 200; // pending already
        child.complete = false;
    }
    on_service_thread([this, child_id] { broker_->expect_confirmation(child_id); });
    return 200;
}

std::optional<DevReply> DevService::dispatch_relay(
    const QString &region, const DevRequest &request, const QString &guid)
{
    // The first entry has a meaning of its own: the code below takes routes.front() as the one GET
    // route and demands POST for the others. A new POST route belongs anywhere but in front.
    static const QStringList routes = { QStringLiteral("/api/v1/get-conx-meta"),
        QStringLiteral("/api/v1/create-fp-auth-code"), QStringLiteral("/api/v1/release-fp-auth-code"),
        QStringLiteral("/api/v1/renew-fp-auth-code"),
        QStringLiteral("/api/v1/create-transfer-session"),
        QStringLiteral("/api/v1/refresh-transfer-session"),
        QStringLiteral("/api/v1/cancel-transfer-session") };
    const QString &path = request.path;
    // Links and bundles are tried before the session check because some of their routes work
    // without an account; each decides for itself where a session is needed.
    if (auto link = dispatch_relay_link(request, guid))
        return link;
    if (auto bundle = dispatch_relay_bundle(region, request, guid))
        return bundle;
    if (!routes.contains(path))
        return std::nullopt;
    const bool get = path == routes.front();
    if (request.method != (get ? "GET" : "POST"))
        return error_reply(405, QStringLiteral("method_not_allowed"));
    if (guid.isEmpty())
        return error_reply(401, QStringLiteral("session_expired"));

    Relay &r = *relay_;
    const std::int64_t now = product_clock();
    const QUrl base = base_url_locked(region);

    if (get) {
        const QString authority = listener_authority(base);
        // The ws_host value is a whole URL with scheme and path, whereas lb_http_route is a bare
        // host:port unless the settings ask for the absolute form. Clients have to cope with both
        // forms of the latter.
        return json_reply(200,
            { { QStringLiteral("ws_host"), QStringLiteral("ws://%1/relay").arg(authority) },
                { QStringLiteral("lb_http_route"),
                    r.settings.absolute_lb_http_route ? QStringLiteral("http://%1").arg(authority)
                                                      : authority } });
    }

    // The shared suffix gathers create, release and renew, which take form bodies, while the
    // session routes further down take JSON.
    if (path.endsWith(QLatin1String("-fp-auth-code"))) {
        const auto form = relay_form_body(request);
        if (!form)
            return relay_invalid_request();
        // A missing or empty team_id means the account's own scope, and there is no membership to
        // check for that.
        const QString team_id = form_value(*form, QStringLiteral("team_id")).value_or(QString());
        if (!team_id.isEmpty() && !team_member_locked(team_id, guid))
            return error_reply(403, QStringLiteral("team_access_denied"));

        if (path == QLatin1String("/api/v1/create-fp-auth-code")) {
            const auto size = positive_decimal(
                form_value(*form, QStringLiteral("file_size")).value_or(QString()));
            // The pass field has to be present but may be empty: empty means the first pass that
            // is large enough, anything else one particular pass.
            const auto wanted = form_value(*form, QStringLiteral("dero_zaru_id"));
            if (!size || !wanted
                || form_value(*form, QStringLiteral("durable_restart_resume"))
                    != QStringLiteral("true"))
                return relay_invalid_request();
            const QList<FilePass> passes = file_passes_of(product_->file_passes.value(team_id));
            std::optional<FilePass> chosen;
            bool too_small = false;
            // Passes that are too small are remembered but don't end the search. For 300 bytes and
            // passes of 100 and 500, the second one is chosen; with the 100 pass alone the answer
            // is 413, and with no matching pass at all it is 403.
            for (const FilePass &pass : passes) {
                if (!wanted->isEmpty() && pass.id != *wanted)
                    continue;
                if (pass.limit < *size) {
                    too_small = true;
                    continue;
                }
                chosen = pass;
                break;
            }
            if (!chosen && too_small)
                return error_reply(413, QStringLiteral("max_file_size_exceeded"));
            if (!chosen)
                return error_reply(403, QStringLiteral("dero_zaru_unavailable"));
            Relay::AuthCode code;
            code.owner = guid;
            code.scope = team_id;
            code.dero_zaru_id = chosen->id;
            code.pass_limit = chosen->limit;
            code.reservation_id
                = form_value(*form, QStringLiteral("reservation_id")).value_or(QString());
            // A live reservation stays bound to the account, scope and pass that made it.
            for (const Relay::AuthCode &other : std::as_const(r.auth_codes)) {
                // Codes without a reservation are skipped, since their empty ids would otherwise
                // all match each other. Whether a reservation is live is judged by the released
                // flag alone. The same account, scope and pass may take several codes on one
                // reservation.
                if (!code.reservation_id.isEmpty() && other.reservation_id == code.reservation_id
                    && !other.released
                    && (other.owner != guid || other.scope != team_id
                        || other.dero_zaru_id != chosen->id))
                    return error_reply(409, QStringLiteral("dero_zaru_unavailable"));
            }
            code.lease_expires_at = now + r.settings.lease_lifetime;
            const QString value = random_token(24);
            // The code starts without a transfer id. Creating a session or bundle fills that in,
            // and from then on the code can't be used for another one.
            r.auth_codes.insert(value, code);
            return json_reply(200,
                { { QStringLiteral("auth_code"), value },
                    { QStringLiteral("dero_zaru_id"), chosen->id } });
        }

        // Release and renew name a code or a reservation of this account.
        const QString code_text = form_value(*form, QStringLiteral("auth_code")).value_or(QString());
        const QString reservation
            = form_value(*form, QStringLiteral("reservation_id")).value_or(QString());
        const bool renew = path == QLatin1String("/api/v1/renew-fp-auth-code");
        if (renew
            && form_value(*form, QStringLiteral("durable_restart_resume")) != QStringLiteral("true"))
            return relay_invalid_request();
        Relay::AuthCode *held = nullptr;
        for (auto it = r.auth_codes.begin(); it != r.auth_codes.end(); ++it) {
            // Release accepts a code or a reservation, renew a reservation only; a code sent along
            // with a renewal is ignored. The emptiness checks keep an absent field from matching
            // codes that were made without a reservation.
            const bool named = (!renew && !code_text.isEmpty() && it.key() == code_text)
                || (!reservation.isEmpty() && it->reservation_id == reservation);
            if (named && it->owner == guid && it->scope == team_id && !it->released) {
                held = &*it;
                break;
            }
        }
        // The lease end itself is already too late for renewal. Release ignores the lease, so a
        // code whose lease ran out can still be given back.
        if (!held || (renew && now >= held->lease_expires_at))
            return error_reply(409, QStringLiteral("dero_zaru_unavailable"));
        if (renew) {
            held->lease_expires_at = now + r.settings.lease_lifetime;
            return json_reply(200, { { QStringLiteral("renewed"), true } });
        }
        // A bundle's code is bound to the bundle and stays held while any child streams.
        QStringList bound_ids { held->transfer_id };
        // The stored id may name a bundle instead of a transfer, and a bundle has no streaming
        // flag of its own, so its children are looked at in its place.
        if (const auto bundle = r.bundles.constFind(held->transfer_id); bundle != r.bundles.constEnd())
            bound_ids = bundle->children;
        // A code that was never used holds an empty id, finds no transfer here and is released at
        // once.
        for (const QString &bound_id : bound_ids) {
            const auto bound = r.transfers.constFind(bound_id);
            if (bound != r.transfers.constEnd() && bound->streaming)
                return json_reply(202, { { QStringLiteral("released"), false } });
        }
        held->released = true;
        // Every code made on the reservation goes with it.
        for (Relay::AuthCode &other : r.auth_codes) {
            // Owner and scope are compared as well as the reservation, and the empty check keeps
            // the release of a single code from spreading to others without a reservation.
            if (!held->reservation_id.isEmpty() && other.reservation_id == held->reservation_id
                && other.owner == held->owner && other.scope == held->scope)
                other.released = true;
        }
        return json_reply(200, { { QStringLiteral("released"), true } });
    }

    // Checking the types here lets the code below use toString() without mistaking a number or
    // null for an absent field.
    const auto body = json_body(request,
        { QStringLiteral("transfer_id"), QStringLiteral("file_name"), QStringLiteral("team_id"),
            QStringLiteral("fp_auth_code") });
    if (!body)
        return relay_invalid_request();

    if (path == QLatin1String("/api/v1/create-transfer-session")) {
        // An empty file is a transfer too: one empty frame when encrypted, no data when plain.
        const QJsonValue size_value = body->value(QStringLiteral("file_size"));
        // Zero needs its own branch because positive_json_integer refuses it; a missing or
        // negative size still ends in the 400 below.
        const auto size = size_value.isDouble() && size_value.toDouble() == 0.0
            ? std::optional<std::int64_t>(0)
            : positive_json_integer(size_value);
        if (!size)
            return relay_invalid_request();
        const QString team_id = body->value(QStringLiteral("team_id")).toString();
        const QString code_text = body->value(QStringLiteral("fp_auth_code")).toString();
        // The refusals come before the first change of state, so a refused request costs no quota
        // and binds no code.
        if (auto refused = refuse_relay_size_locked(guid, team_id, code_text, *size))
            return refused;
        // A negative count means no limit: it is neither lowered here nor refused by
        // refuse_relay_size_locked. Starting from 2, two transfers are created and the third is
        // refused at 0.
        if (r.settings.transfers_left > 0)
            --r.settings.transfers_left;

        Relay::Transfer transfer;
        transfer.link_expires_at = now + r.settings.link_lifetime;
        transfer.owner = guid;
        transfer.scope = team_id;
        transfer.region = region;
        transfer.file_size = *size;
        transfer.file_name = body->value(QStringLiteral("file_name")).toString();
        transfer.fp_auth_code = code_text;
        QString token_value;
        // The transfer keeps the token's hash and expiry, while the text itself exists only in
        // token_value. It goes out in this reply and can't be recovered from the state later.
        std::tie(transfer.token, token_value) = Relay::Token::issue(now + r.settings.token_lifetime);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        // The check above found this code present, owned by the account and unbound under the same
        // lock, so this fills an existing entry. The binding is what makes a second session with
        // the code fail.
        if (!code_text.isEmpty())
            r.auth_codes[code_text].transfer_id = id;
        r.transfers.insert(id, transfer);
        return json_reply(200,
            { { QStringLiteral("transfer_id"), id },
                { QStringLiteral("relay_session_token"), token_value },
                { QStringLiteral("relay_token_expires_at"),
                    static_cast<qint64>(transfer.token.expires_at) },
                { QStringLiteral("relay_vertical"), region.toLower() },
                { QStringLiteral("relay_admission_mode"), QStringLiteral("standard") },
                { QStringLiteral("single_link_lookup"), r.settings.single_link_lookup } });
    }

    const QString id = body->value(QStringLiteral("transfer_id")).toString();
    if (id.isEmpty())
        return relay_invalid_request();
    auto transfer = r.transfers.find(id);
    if (transfer == r.transfers.end())
        return error_reply(404, QStringLiteral("relay_transfer_not_found"));

    if (path == QLatin1String("/api/v1/cancel-transfer-session")) {
        // Another account learns nothing about the transfer.
        if (transfer->owner != guid)
            return error_reply(404, QStringLiteral("relay_transfer_not_found"));
        // A completed transfer stays complete and is not marked cancelled, yet the caller gets the
        // same answer either way.
        transfer->cancelled = !transfer->complete;
        transfer->streaming = false;
        // The broker reports back under the lock this route holds, so it closes afterwards.
        QMetaObject::invokeMethod(
            this, [this, id] { broker_->cancel_transfer(id); }, Qt::QueuedConnection);
        return json_reply(200, { { QStringLiteral("cancelled"), true } });
    }

    // refresh-transfer-session
    const QJsonValue size_value = body->value(QStringLiteral("file_size"));
    // The size is optional on refresh; when it is sent it has to be valid and, further down, equal
    // to the one the session was created with.
    const auto size = positive_json_integer(size_value);
    if (body->contains(QStringLiteral("file_size")) && !size)
        return relay_invalid_request();
    if (transfer->owner != guid)
        return error_reply(403, QStringLiteral("relay_transfer_forbidden"));
    // A session whose share link ran out cannot be resumed any more.
    if (transfer->complete || transfer->cancelled || now >= transfer->link_expires_at)
        return error_reply(409, QStringLiteral("relay_transfer_not_resumable"));
    if (size && *size != transfer->file_size)
        return error_reply(409, QStringLiteral("relay_session_file_size_mismatch"));
    // The replaced token stays accepted until it expires, so a socket opened with it around the
    // refresh isn't turned away. One generation is kept: after tokens A, B and C, B still works
    // and A doesn't.
    transfer->previous_token = transfer->token;
    QString token_value;
    std::tie(transfer->token, token_value) = Relay::Token::issue(now + r.settings.token_lifetime);
    QString answered_id = id;
    // Bundle children are left out because their bundle lists them by id, and a rotated child
    // would no longer be found there. The switch then stays set for the next single transfer.
    if (r.settings.rotate_next_refresh && transfer->bundle_id.isEmpty()) {
        // The session lives on under a new id only: the old one is unknown from now on, and
        // its code and share links follow it. What the broker holds stays with the old id.
        r.settings.rotate_next_refresh = false;
        answered_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        // This has to be a copy, not a reference: the erase that follows destroys the entry the
        // iterator points to.
        const Relay::Transfer moved = *transfer;
        r.transfers.erase(transfer);
        r.transfers.insert(answered_id, moved);
        // If the code kept the old id, the session view would report it as in use elsewhere for
        // the rotated transfer.
        if (!moved.fp_auth_code.isEmpty())
            r.auth_codes[moved.fp_auth_code].transfer_id = answered_id;
        for (Relay::SingleLink &link : r.single_links) {
            if (link.transfer_id == id)
                link.transfer_id = answered_id;
        }
        // The old iterator died with the erased entry, and the reply below still reads the token
        // expiry and region through it.
        transfer = r.transfers.find(answered_id);
    }
    return json_reply(200,
        { { QStringLiteral("transfer_id"), answered_id },
            { QStringLiteral("transfer_url"),
                QStringLiteral("ws://%1/relay/%2").arg(listener_authority(base), answered_id) },
            { QStringLiteral("relay_session_token"), token_value },
            { QStringLiteral("relay_token_expires_at"),
                static_cast<qint64>(transfer->token.expires_at) },
            { QStringLiteral("relay_vertical"), transfer->region.toLower() },
            { QStringLiteral("relay_admission_mode"), QStringLiteral("standard") } });
}

// Serves one share link under its locator hash: GET is the recipient's look-up, PUT creates the
// link or updates it. Gives nothing for other paths, so the dispatcher goes on.
std::optional<DevReply> DevService::dispatch_relay_link(const DevRequest &request, const QString &guid)
{
    static const QString prefix = QStringLiteral("/api/v1/relay-single-links/");
    if (!request.path.startsWith(prefix))
        return std::nullopt;
    // Takes the whole rest of the path, so further slashes or an empty name fail the hash check
    // below.
    const QString hash = request.path.mid(prefix.size());
    const bool put = request.method == "PUT";
    if (!put && request.method != "GET")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    // The look-up is anonymous: a cookie sent with it is only recorded, never read.
    if (put && guid.isEmpty())
        return error_reply(401, QStringLiteral("session_expired"));
    if (!lower_hex_hash(hash))
        return relay_invalid_request();
    Relay &r = *relay_;
    const std::int64_t now = product_clock();

    if (!put) {
        const auto link = r.single_links.constFind(hash);
        // An unknown link is turned into a missing transfer, so the single test below gives one
        // and the same 404 for no link, no transfer, a cancelled one and an expired one. A
        // completed transfer is still shown.
        const auto transfer = link == r.single_links.constEnd()
            ? r.transfers.constEnd()
            : r.transfers.constFind(link->transfer_id);
        if (transfer == r.transfers.constEnd() || transfer->cancelled
            || now >= transfer->link_expires_at)
            return error_reply(404, QStringLiteral("relay_transfer_not_found"));
        return json_reply(200,
            { { QStringLiteral("transfer_id"), link->transfer_id },
                { QStringLiteral("encrypted_descriptor"), link->encrypted_descriptor },
                { QStringLiteral("revision"), static_cast<qint64>(link->revision) },
                { QStringLiteral("expires_at"), static_cast<qint64>(transfer->link_expires_at) } });
    }

    const auto body = json_body(request,
        { QStringLiteral("transfer_id"), QStringLiteral("encrypted_descriptor") });
    if (!body)
        return relay_invalid_request();
    const QString id = body->value(QStringLiteral("transfer_id")).toString();
    const QJsonValue expected = body->value(QStringLiteral("expected_revision"));
    // 0 names no link yet; otherwise the revision the writer last saw.
    const std::optional<std::int64_t> revision = expected.isDouble() && expected.toDouble() == 0
        ? std::optional<std::int64_t>(0)
        : positive_json_integer(expected);
    if (id.isEmpty() || !revision
        || !relay_canonical_base64url(body->value(QStringLiteral("encrypted_descriptor")),
            kDescriptorMinBytes, kDescriptorMaxBytes))
        return relay_invalid_request();
    auto transfer = r.transfers.find(id);
    // An unknown transfer and one of another account get the same answer, so the reply doesn't
    // tell which ids exist.
    if (transfer == r.transfers.end() || transfer->owner != guid)
        return error_reply(403, QStringLiteral("relay_transfer_forbidden"));
    if (transfer->cancelled || now >= transfer->link_expires_at)
        return error_reply(409, QStringLiteral("relay_transfer_not_resumable"));
    // A link stays with the transfer it was made for; a stale writer sees the conflict.
    const auto existing = r.single_links.constFind(hash);
    const bool held = existing != r.single_links.constEnd();
    // Works as a compare-and-swap: with revision 2 stored, a writer expecting 2 succeeds and moves
    // it to 3, while one expecting 1 or 0 gets the conflict. Two writers that read the same
    // revision can't both succeed.
    if ((held ? existing->revision : 0) != *revision || (held && existing->transfer_id != id))
        return error_reply(409, QStringLiteral("relay_single_link_conflict"));
    // Creates the entry for a new hash, so it has to come after the last refusal. It may also
    // rehash the table, after which the iterator named existing must not be used.
    Relay::SingleLink &link = r.single_links[hash];
    link.transfer_id = id;
    link.encrypted_descriptor = body->value(QStringLiteral("encrypted_descriptor")).toString();
    link.revision += 1;
    return json_reply(200,
        { { QStringLiteral("transfer_id"), id },
            { QStringLiteral("revision"), static_cast<qint64>(link.revision) },
            { QStringLiteral("expires_at"), static_cast<qint64>(transfer->link_expires_at) } });
}

// The admission check shared by single sessions and bundles; a bundle passes its total size.
// Returns the refusal to send, or nothing when the size is admitted. It changes nothing itself, so
// the caller lowers the quota and binds the code afterwards, under the same lock.
std::optional<DevReply> DevService::refuse_relay_size_locked(const QString &guid,
    const QString &team_id, const QString &code_text, std::int64_t size) const
{
    if (!team_id.isEmpty() && !team_member_locked(team_id, guid))
        return error_reply(403, QStringLiteral("team_access_denied"));
    if (code_text.isEmpty()) {
        // Without a code the scope's own limit counts. A limit that is missing or malformed admits
        // no size at all, not an unlimited one.
        const auto limit = positive_decimal(
            product_->entitlements_for(team_id).value(QStringLiteral("max_file_size")).toString());
        if (!limit || size > *limit)
            return error_reply(413, QStringLiteral("file_too_large"));
    } else {
        // A code has to exist, belong to the account, be unreleased and be unbound. The size is
        // then measured against the pass limit stored when the code was made, and the scope's
        // entitlement is not consulted.
        const auto code = relay_->auth_codes.constFind(code_text);
        if (code == relay_->auth_codes.constEnd() || code->owner != guid || code->released
            || !code->transfer_id.isEmpty())
            return error_reply(403, QStringLiteral("dero_zaru_unavailable"));
        if (size > code->pass_limit)
            return error_reply(413, QStringLiteral("file_too_large"));
    }
    // Exactly 0 means used up; a negative count stands for no limit.
    if (relay_->settings.transfers_left == 0)
        return error_reply(403, QStringLiteral("quota_exceeded"));
    return std::nullopt;
}

std::optional<DevReply> DevService::dispatch_relay_bundle(
    const QString &region, const DevRequest &request, const QString &guid)
{
    static const QString collection = QStringLiteral("/api/v1/relay-bundles");
    const QString &path = request.path;
    if (path != collection && !path.startsWith(collection + QLatin1Char('/')))
        return std::nullopt;
    // A path ending in <id>/finalize gives the id and the action. For the bare collection the list
    // holds one empty string, which is why the look-up below also has to rule out the collection
    // path.
    const QStringList segments = path.mid(collection.size() + 1).split(QLatin1Char('/'));
    Relay &r = *relay_;
    const std::int64_t now = product_clock();
    const QUrl base = base_url_locked(region);
    const auto bundle_route = [&](const QString &id) {
        return QStringLiteral("ws://%1/relay/%2").arg(listener_authority(base), id);
    };

    // The recipient's look-up by locator hash: anonymous, a cookie is only recorded.
    if (path != collection && segments.size() == 1) {
        if (request.method != "GET")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        const QString hash = segments.front();
        if (!lower_hex_hash(hash))
            return error_reply(404, QStringLiteral("relay_transfer_not_found"));
        // Bundles are keyed by their id, so a look-up by locator hash has to walk through them.
        for (auto it = r.bundles.cbegin(); it != r.bundles.cend(); ++it) {
            if (it->locator_hash != hash)
                continue;
            // Leaving the loop leads to the 404 below. As expiry is tested first, a bundle that is
            // both expired and cancelled answers 404 and not 410.
            if (now >= it->expires_at)
                break;
            if (it->cancelled)
                return error_reply(410, QStringLiteral("relay_bundle_cancelled"));
            QJsonArray children;
            // Sizes in the bundle routes travel as decimal strings, since a JSON number read as a
            // double is exact only up to 2^53.
            for (const QString &child_id : it->children) {
                const Relay::Transfer &child = r.transfers[child_id];
                children.append(QJsonObject { { QStringLiteral("ordinal"), child.ordinal },
                    { QStringLiteral("child_transfer_id"), child_id },
                    { QStringLiteral("file_size"), QString::number(child.file_size) } });
            }
            return json_reply(200,
                { { QStringLiteral("bundle_id"), it.key() },
                    { QStringLiteral("transfer_url"), bundle_route(it.key()) },
                    { QStringLiteral("manifest_ciphertext"), it->manifest_ciphertext },
                    { QStringLiteral("max_concurrent_relay_streams"), it->max_streams },
                    { QStringLiteral("children"), children } });
        }
        return error_reply(404, QStringLiteral("relay_transfer_not_found"));
    }
    if (request.method != "POST")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    // Only a path of exactly two parts has an action; a longer one keeps it empty and ends in the
    // 404 further down.
    const QString action = segments.size() == 2 ? segments.at(1) : QString();
    const bool by_capability = action == QLatin1String("finalize") || action == QLatin1String("cancel");
    // Finalize and cancel are proven by their capability alone.
    if (!by_capability && guid.isEmpty())
        return error_reply(401, QStringLiteral("session_expired"));
    // One list of text fields covers all bundle actions, so a field of the wrong type is refused
    // even where the action at hand doesn't read it.
    const auto body = json_body(request,
        { QStringLiteral("bundle_id"), QStringLiteral("parent_transfer_id"),
            QStringLiteral("workspace_id"), QStringLiteral("total_size"),
            QStringLiteral("locator_hash"), QStringLiteral("manifest_ciphertext"),
            QStringLiteral("finalize_capability_hash"), QStringLiteral("cancel_capability_hash"),
            QStringLiteral("fp_auth_code"), QStringLiteral("dero_zaru_reservation_id"),
            QStringLiteral("finalize_capability"), QStringLiteral("cancel_capability") });
    if (!body)
        return relay_invalid_request();

    if (path == collection) {
        const QString id = body->value(QStringLiteral("bundle_id")).toString();
        const auto total = positive_decimal(body->value(QStringLiteral("total_size")).toString());
        const QJsonValue listed = body->value(QStringLiteral("children"));
        // The bundle id and the parent id have to be the same. Missing fields read as empty text
        // or undefined and fail these checks, so absence needs no test of its own.
        bool valid = relay_canonical_uuid(id) && body->value(QStringLiteral("parent_transfer_id")) == id
            && body->value(QStringLiteral("workspace_id")).isString() && total
            && relay_canonical_base64url(body->value(QStringLiteral("manifest_ciphertext")),
                kManifestMinBytes, kManifestMaxBytes)
            && listed.isArray() && !listed.toArray().isEmpty();
        for (const char *key : { "locator_hash", "finalize_capability_hash", "cancel_capability_hash" })
            valid = valid && lower_hex_hash(body->value(QLatin1String(key)).toString());
        // Holds a child's parsed fields until the whole list has been checked, so that a bad entry
        // late in the list leaves no transfers behind.
        struct Child
        {
            int ordinal;
            QString id;
            std::int64_t size;
            QString uploader;
            QString receiver;
        };
        QList<Child> children;
        // Starting the set with the bundle's own id refuses a child that repeats it, along with
        // children that repeat each other.
        QSet<QString> ids { id };
        std::int64_t sum = 0;
        for (const QJsonValue &entry : listed.toArray()) {
            const QJsonObject child = entry.toObject();
            const auto ordinal = relay_integer_of(child.value(QStringLiteral("ordinal")));
            const QString child_id = child.value(QStringLiteral("child_transfer_id")).toString();
            const QJsonValue size_value = child.value(QStringLiteral("file_size"));
            // 0 stands for a size that is not a positive canonical decimal string.
            const std::int64_t size
                = size_value.isString() ? positive_decimal(size_value.toString()).value_or(0) : 0;
            const QString uploader = child.value(QStringLiteral("uploader_grant_hash")).toString();
            const QString receiver = child.value(QStringLiteral("receiver_capability_hash")).toString();
            // Ordinals have to rise strictly but may leave gaps: 0, 1, 5 passes and 0, 1, 1 does
            // not. The last test compares the size with the room left below the 64-bit maximum,
            // because adding first and checking afterwards could overflow.
            valid = valid && entry.isObject() && ordinal && *ordinal <= 2147483647
                && (children.isEmpty() || *ordinal > children.back().ordinal) && relay_canonical_uuid(child_id)
                && !ids.contains(child_id) && size > 0
                && lower_hex_hash(uploader) && lower_hex_hash(receiver)
                && size <= std::numeric_limits<std::int64_t>::max() - sum;
            if (!valid)
                break;
            ids.insert(child_id);
            sum += size;
            children.append({ static_cast<int>(*ordinal), child_id, size, uploader, receiver });
        }
        // The stated total has to match the children exactly, as it is the total that the size
        // limit is checked against.
        if (!valid || sum != *total)
            return relay_invalid_request();
        // Ids already taken, by the bundle or by any transfer.
        bool taken = r.bundles.contains(id);
        for (const QString &taken_id : std::as_const(ids))
            taken = taken || r.transfers.contains(taken_id);
        if (taken)
            return error_reply(409, QStringLiteral("relay_bundle_exists"));
        const QString workspace = body->value(QStringLiteral("workspace_id")).toString();
        // "private" becomes the empty scope, which the checks and entitlement look-ups treat as no
        // team.
        const QString scope = workspace == QLatin1String("private") ? QString() : workspace;
        const QString code_text = body->value(QStringLiteral("fp_auth_code")).toString();
        if (auto refused = refuse_relay_size_locked(guid, scope, code_text, *total))
            return refused;
        // A bundle takes one transfer from the quota, however many children it has.
        if (r.settings.transfers_left > 0)
            --r.settings.transfers_left;

        Relay::Bundle bundle;
        bundle.owner = guid;
        bundle.scope = scope;
        bundle.region = region;
        bundle.total_size = *total;
        bundle.locator_hash = body->value(QStringLiteral("locator_hash")).toString();
        bundle.manifest_ciphertext = body->value(QStringLiteral("manifest_ciphertext")).toString();
        bundle.finalize_capability_hash = body->value(QStringLiteral("finalize_capability_hash")).toString();
        bundle.cancel_capability_hash = body->value(QStringLiteral("cancel_capability_hash")).toString();
        bundle.fp_auth_code = code_text;
        bundle.expires_at = now + r.settings.link_lifetime;
        // A missing entitlement counts as one stream, and the result is held between 1 and 256: 0
        // becomes 1 and 1000 becomes 256.
        bundle.max_streams = std::clamp(static_cast<int>(product_->entitlements_for(scope)
                                                             .value(QStringLiteral("max_concurrent_relay_streams"))
                                                             .toInteger(1)),
            1, 256);
        QJsonArray replied;
        // Each child becomes a transfer of its own with its own token, but shares the bundle's
        // expiry. The auth code is kept on the bundle and not on the child, so the session view
        // reports no code for a child.
        for (const Child &child : children) {
            Relay::Transfer transfer;
            transfer.owner = guid;
            transfer.scope = scope;
            transfer.region = region;
            transfer.file_size = child.size;
            transfer.bundle_id = id;
            transfer.ordinal = child.ordinal;
            transfer.uploader_grant_hash = child.uploader;
            transfer.receiver_capability_hash = child.receiver;
            transfer.link_expires_at = bundle.expires_at;
            QString token_value;
            std::tie(transfer.token, token_value) = Relay::Token::issue(now + r.settings.token_lifetime);
            r.transfers.insert(child.id, transfer);
            bundle.children.append(child.id);
            replied.append(QJsonObject { { QStringLiteral("ordinal"), child.ordinal },
                { QStringLiteral("child_transfer_id"), child.id },
                { QStringLiteral("file_size"), QString::number(child.size) },
                { QStringLiteral("status"), QStringLiteral("pending") },
                { QStringLiteral("relay_session_token"), token_value },
                { QStringLiteral("relay_token_expires_at"),
                    static_cast<qint64>(transfer.token.expires_at) } });
        }
        // The code is bound to the bundle's id and not to a child's; the release route relies on
        // this to find the children and test whether one is streaming.
        if (!code_text.isEmpty())
            r.auth_codes[code_text].transfer_id = id;
        r.bundles.insert(id, bundle);
        return json_reply(200,
            { { QStringLiteral("bundle_id"), id }, { QStringLiteral("parent_transfer_id"), id },
                { QStringLiteral("transfer_url"), bundle_route(id) },
                { QStringLiteral("relay_vertical"), region.toLower() },
                { QStringLiteral("status"), QStringLiteral("pending") },
                { QStringLiteral("expires_at"), static_cast<qint64>(bundle.expires_at) },
                { QStringLiteral("max_concurrent_relay_streams"), bundle.max_streams },
                { QStringLiteral("relay_admission_mode"), QStringLiteral("standard") },
                { QStringLiteral("children"), replied } });
    }

    // For a caller that got past the session check, a wrong action answers 404 before the id is
    // looked up, whether or not the bundle exists.
    if (action.isEmpty() || (!by_capability && action != QLatin1String("refresh")))
        return error_reply(404, QStringLiteral("not_found"));
    const QString id = segments.front();
    const auto found = r.bundles.find(id);
    if (found == r.bundles.end())
        return error_reply(404, QStringLiteral("relay_transfer_not_found"));
    // A reference into the table, valid because nothing below inserts into or erases from
    // r.bundles.
    Relay::Bundle &bundle = *found;
    const auto delivered = [&](const QString &child_id) { return r.transfers[child_id].complete; };

    if (by_capability) {
        // The action names its own field, so finalize reads finalize_capability, and a cancel
        // capability sent there doesn't count.
        const QString field = action + QStringLiteral("_capability");
        const QJsonValue capability = body->value(field);
        if (!relay_canonical_base64url(capability, 1, 1024))
            return relay_invalid_request();
        // The hash covers the decoded bytes, not the base64url text, so the hash sent at creation
        // has to be made from the raw capability too.
        const QByteArray raw = QByteArray::fromBase64(capability.toString().toLatin1(),
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(raw, QCryptographicHash::Sha256).toHex());
        const QString &stored = action == QLatin1String("finalize") ? bundle.finalize_capability_hash
                                                                    : bundle.cancel_capability_hash;
        if (hash != stored)
            return error_reply(403, QStringLiteral("relay_bundle_forbidden"));
        if (action == QLatin1String("cancel")) {
            // Finalizing is the last word: a finalized bundle can't be cancelled. A bundle already
            // cancelled may be cancelled again and gets the same answer.
            if (bundle.finalized)
                return error_reply(409, QStringLiteral("relay_bundle_already_completed"));
            bundle.cancelled = true;
            for (const QString &child_id : std::as_const(bundle.children)) {
                Relay::Transfer &child = r.transfers[child_id];
                // Children already delivered keep that state, and only the undelivered ones count
                // as cancelled.
                child.cancelled = !child.complete;
                child.streaming = false;
            }
            // The list is copied because the queued call runs after this route has returned, when
            // the reference to the bundle can no longer be relied on. It is queued because the
            // broker's callbacks need the lock held here.
            const QStringList ids = bundle.children;
            QMetaObject::invokeMethod(
                this,
                [this, ids] {
                    for (const QString &child_id : ids)
                        broker_->cancel_transfer(child_id);
                },
                Qt::QueuedConnection);
            return json_reply(200, { { QStringLiteral("cancelled"), true } });
        }
        if (bundle.cancelled)
            return error_reply(409, QStringLiteral("relay_bundle_cancelled"));
        // The states are collected for every child even after an undelivered one is found, since
        // the incomplete answer lists them all.
        QJsonArray states;
        bool complete = true;
        for (const QString &child_id : std::as_const(bundle.children)) {
            complete = complete && delivered(child_id);
            states.append(QJsonObject { { QStringLiteral("child_transfer_id"), child_id },
                { QStringLiteral("ordinal"), r.transfers[child_id].ordinal },
                { QStringLiteral("status"),
                    delivered(child_id) ? QStringLiteral("delivered") : QStringLiteral("pending") } });
        }
        // Past its expiry, what is still undelivered can no longer be.
        if (!complete && !bundle.finalized && now >= bundle.expires_at)
            return error_reply(409, QStringLiteral("relay_transfer_not_resumable"));
        if (!complete) {
            return json_reply(409,
                { { QStringLiteral("error"), QStringLiteral("relay_bundle_incomplete") },
                    { QStringLiteral("children"), states } });
        }
        // Calling finalize again on a finalized bundle passes the same checks and succeeds, so a
        // client that lost the reply can repeat it. A bundle delivered in full can also be
        // finalized after its expiry.
        bundle.finalized = true;
        return json_reply(200, { { QStringLiteral("finalized"), true } });
    }

    // refresh
    if (bundle.owner != guid)
        return error_reply(403, QStringLiteral("relay_transfer_forbidden"));
    bool any_pending = false;
    for (const QString &child_id : std::as_const(bundle.children))
        any_pending = any_pending || !delivered(child_id);
    // The order decides: cancelled wins, then completed, and only then do the children count.
    // "finalizing" means that everything is delivered but finalize has not been called yet.
    const QString status = bundle.cancelled ? QStringLiteral("cancelled")
        : bundle.finalized                  ? QStringLiteral("completed")
        : any_pending                       ? QStringLiteral("pending")
                                            : QStringLiteral("finalizing");
    QJsonObject reply { { QStringLiteral("bundle_id"), id }, { QStringLiteral("parent_transfer_id"), id },
        { QStringLiteral("status"), status },
        { QStringLiteral("expires_at"), static_cast<qint64>(bundle.expires_at) },
        { QStringLiteral("relay_admission_mode"), QStringLiteral("standard") } };
    // A bundle with nothing left to send gets the short reply without children or tokens, and gets
    // it after its expiry as well.
    if (status != QLatin1String("pending"))
        return json_reply(200, reply);
    // As a single session whose link ran out: nothing pending is handed out any more.
    if (now >= bundle.expires_at)
        return error_reply(409, QStringLiteral("relay_transfer_not_resumable"));
    QJsonArray children;
    for (const QString &child_id : std::as_const(bundle.children)) {
        Relay::Transfer &child = r.transfers[child_id];
        QJsonObject entry { { QStringLiteral("ordinal"), child.ordinal },
            { QStringLiteral("child_transfer_id"), child_id },
            { QStringLiteral("file_size"), QString::number(child.file_size) },
            { QStringLiteral("status"),
                child.complete ? QStringLiteral("delivered") : QStringLiteral("pending") } };
        // Only undelivered children get a new token; the one it replaces stays accepted as the
        // previous token, just as with a single session.
        if (!child.complete) {
            child.previous_token = child.token;
            QString token_value;
            std::tie(child.token, token_value) = Relay::Token::issue(now + r.settings.token_lifetime);
            entry.insert(QStringLiteral("relay_session_token"), token_value);
            entry.insert(QStringLiteral("relay_token_expires_at"), static_cast<qint64>(child.token.expires_at));
        }
        children.append(entry);
    }
    reply.insert(QStringLiteral("transfer_url"), bundle_route(id));
    reply.insert(QStringLiteral("relay_vertical"), bundle.region.toLower());
    reply.insert(QStringLiteral("max_concurrent_relay_streams"), bundle.max_streams);
    reply.insert(QStringLiteral("children"), children);
    return json_reply(200, reply);
}

// Gathers what the broker needs to judge a socket's first message. The caller has to hold mutex_.
// An unknown transfer gives the default view, where exists is false and the remaining fields mean
// nothing.
DevRelaySessionView DevService::relay_session_view_locked(
    const QString &transfer_id, const QString &token, std::int64_t now) const
{
    DevRelaySessionView view;
    const auto transfer = relay_->transfers.constFind(transfer_id);
    if (transfer == relay_->transfers.constEnd())
        return view;
    view.exists = true;
    view.cancelled = transfer->cancelled;
    view.complete = transfer->complete;
    view.file_size = transfer->file_size;
    view.file_name = transfer->file_name;
    view.fp_auth_code = transfer->fp_auth_code;
    // Either of the last two tokens may match, and the one that does decides between valid and
    // expired; at the very second of its expiry it is expired. If neither matches, both flags stay
    // false, which tells an unknown token from an expired one.
    for (const Relay::Token *held : { &transfer->token, &transfer->previous_token }) {
        if (token.isEmpty() || !held->matches(token))
            continue;
        view.token_valid = now < held->expires_at;
        view.token_expired = !view.token_valid;
    }
    if (!transfer->bundle_id.isEmpty()) {
        view.bundle_id = transfer->bundle_id;
        view.uploader_grant_hash = transfer->uploader_grant_hash;
        view.receiver_capability_hash = transfer->receiver_capability_hash;
        view.bundle_max_streams = relay_->bundles.value(transfer->bundle_id).max_streams;
    }
    if (!transfer->fp_auth_code.isEmpty()) {
        const auto code = relay_->auth_codes.constFind(transfer->fp_auth_code);
        // A code missing from the table counts as released, so the broker needs no third case for
        // it.
        view.code_released = code == relay_->auth_codes.constEnd() || code->released;
        view.code_in_use_elsewhere = !view.code_released && code->transfer_id != transfer_id;
    }
    return view;
}

// Serves the control routes, and gives nothing for paths outside them. It must be entered without
// mutex_ held, since the helpers it calls take that lock themselves or wait for the service
// thread.
std::optional<DevReply> DevService::control_relay(const DevRequest &request)
{
    const QString &path = request.path;
    if (path != QLatin1String("/__dev/sessions") && !path.startsWith(QLatin1String("/__dev/relay/")))
        return std::nullopt;
    // A body that is missing or no JSON object becomes an empty object, so the routes below see
    // absent fields and apply their defaults or refuse. Only the unconfirm route parses the body
    // strictly.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    for (const QLatin1String prefix :
        { QLatin1String("/__dev/relay/transfers"), QLatin1String("/__dev/relay/log") }) {
        if (request.method != "GET" || (path != prefix && !path.startsWith(prefix + QLatin1Char('/'))))
            continue;
        // The bare path leaves an empty id, which means every transfer; /__dev/relay/log/abc gives
        // "abc".
        const QString id = path.mid(prefix.size() + 1);
        if (prefix == QLatin1String("/__dev/relay/log"))
            return json_reply(200, { { QStringLiteral("log"), relay_log(id) } });
        if (!id.isEmpty()) {
            const QJsonObject state = relay_transfer(id);
            return state.isEmpty() ? error_reply(404, QStringLiteral("not_found"))
                                   : json_reply(200, state);
        }
        QJsonArray list;
        // The broker lives on the service thread, so its state is read there. The call has to
        // finish before it returns, as the list is captured by reference and used on the next
        // line.
        on_service_thread([&] { list = broker_->transfers_state(); });
        return json_reply(200, { { QStringLiteral("transfers"), list } });
    }
    if (request.method == "GET" && path == QLatin1String("/__dev/relay/upgrades"))
        return json_reply(200, { { QStringLiteral("upgrades"), relay_upgrades() } });
    // The routes from here on take POST alone, so another method answers 405 even for a control
    // path that doesn't exist.
    if (request.method != "POST")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    if (path == QLatin1String("/__dev/relay/faults") || path == QLatin1String("/__dev/relay/hold")) {
        DevRelaySocketFault fault;
        fault.transfer_id = body.value(QStringLiteral("transfer_id")).toString();
        // Hold is a short form of a receiver fault. Without after_bytes the trigger stays at -1,
        // and the check below refuses it because a hold needs a trigger.
        if (path == QLatin1String("/__dev/relay/hold")) {
            fault.side = QStringLiteral("receiver");
            fault.action = QStringLiteral("hold");
            fault.at_wire_byte = body.value(QStringLiteral("after_bytes")).toInteger(-1);
        } else {
            fault.side = body.value(QStringLiteral("side")).toString();
            fault.action = body.value(QStringLiteral("action")).toString();
            fault.at_wire_byte = body.value(QStringLiteral("at_wire_byte")).toInteger(-1);
            fault.on_message = body.value(QStringLiteral("on_message")).toString();
            fault.close_code = body.value(QStringLiteral("code")).toInt(1000);
            fault.close_reason = body.value(QStringLiteral("reason")).toString();
            fault.window_text = body.value(QStringLiteral("window_text")).toString();
            fault.window_as_number = body.value(QStringLiteral("window_number")).toBool();
            fault.seed = static_cast<quint32>(body.value(QStringLiteral("seed")).toInteger(1));
            fault.grant_bytes = body.value(QStringLiteral("grant_bytes")).toInteger(0);
        }
        // The two lists differ in their trigger: socket actions need a byte position or a message
        // kind, while data actions also work without one. A new action has to be added to one of
        // them or it is refused.
        static const QStringList socket_actions = { QStringLiteral("abort"), QStringLiteral("close"),
            QStringLiteral("hold"), QStringLiteral("stall") };
        static const QStringList data_actions = { QStringLiteral("wrong_tag"),
            QStringLiteral("exceed_window"), QStringLiteral("early_binary"),
            QStringLiteral("bad_grant"), QStringLiteral("reuse_epoch"),
            QStringLiteral("change_ready"), QStringLiteral("repeat_ready"),
            QStringLiteral("resume_ahead"), QStringLiteral("corrupt_frame"),
            QStringLiteral("duplicate_frame"), QStringLiteral("split_messages"),
            QStringLiteral("malformed_text"), QStringLiteral("oversize_text"), QStringLiteral("pass_in_use"),
            QStringLiteral("expire"), QStringLiteral("short_grant"), QStringLiteral("new_direct_url") };
        const bool socket_action = socket_actions.contains(fault.action);
        // A byte position of 0 is a valid trigger and only a negative one counts as absent. A
        // short grant needs at least one byte.
        if ((fault.side != QLatin1String("sender") && fault.side != QLatin1String("receiver"))
            || (!socket_action && !data_actions.contains(fault.action))
            || (socket_action && fault.at_wire_byte < 0 && fault.on_message.isEmpty())
            || (fault.action == QLatin1String("short_grant") && fault.grant_bytes < 1))
            return relay_invalid_request();
        add_relay_fault(fault);
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/relay/single-link")) {
        const std::int64_t revision = republish_relay_single_link(
            body.value(QStringLiteral("locator_hash")).toString(),
            body.value(QStringLiteral("transfer_id")).toString(),
            body.value(QStringLiteral("encrypted_descriptor")).toString());
        // Revision 0 covers all of the refusals, so an unknown link, a cancelled transfer and a
        // malformed descriptor look alike here.
        if (revision == 0)
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, { { QStringLiteral("revision"), static_cast<qint64>(revision) } });
    }
    if (path == QLatin1String("/__dev/relay/bundle-complete")) {
        if (!complete_relay_bundle(body.value(QStringLiteral("bundle_id")).toString()))
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/relay/bundles/unconfirm")) {
        // Parsed again with error reporting, so that malformed JSON or a wrong type answers 400
        // and isn't taken for an unknown bundle.
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
        const QJsonValue bundle_value = document.object().value(QStringLiteral("bundle_id"));
        const QJsonValue child_value = document.object().value(QStringLiteral("child_id"));
        const QString bundle_id = bundle_value.toString();
        const QString child_id = child_value.toString();
        if (error.error != QJsonParseError::NoError || !document.isObject() || !bundle_value.isString()
            || !child_value.isString() || bundle_id.isEmpty() || child_id.isEmpty())
            return relay_invalid_request();
        const int status = unconfirm_relay_bundle_child(bundle_id, child_id);
        if (status == 404)
            return error_reply(404, QStringLiteral("not_found"));
        if (status == 409)
            return error_reply(409, QStringLiteral("relay_bundle_closed"));
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/relay/rotate-next-refresh")) {
        // Starts from the current settings so that the other switches keep their values. The flag
        // lasts until the next refresh of a transfer outside a bundle uses it up.
        DevRelaySettings settings = relay_settings();
        settings.rotate_next_refresh = true;
        set_relay_settings(settings);
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/relay/release")) {
        release_relay();
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/sessions")) {
        // An empty cookie means that no session could be opened, which is reported as 404.
        const QString cookie = open_session(body.value(QStringLiteral("username")).toString());
        if (cookie.isEmpty())
            return error_reply(404, QStringLiteral("not_found"));
        return json_reply(200, { { QStringLiteral("cookie"), cookie } });
    }
    if (path == QLatin1String("/__dev/relay/rate-limit")) {
        // A whole number of bytes a second, 0 lifting the cap; anything else changes nothing.
        const QJsonValue rate = body.value(QStringLiteral("bytes_per_second"));
        constexpr std::int64_t kMaxRate = std::int64_t { 1 } << 40;
        // toInteger falls back to -1 for a fraction, so 1.5 is refused like a negative number or a
        // string.
        const std::int64_t bytes_per_second = rate.isDouble() ? rate.toInteger(-1) : -1;
        if (bytes_per_second < 0 || bytes_per_second > kMaxRate)
            return relay_invalid_request();
        // The broker's settings are replaced as a whole too, so the current ones are fetched first
        // and only the rate is changed.
        DevRelayBrokerSettings broker;
        on_service_thread([&] { broker = broker_->settings(); });
        broker.rate_bytes_per_second = bytes_per_second;
        set_relay_broker_settings(broker);
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/relay/settings")) {
        DevRelaySettings settings = relay_settings();
        // An absent or empty value leaves the route's form as it is, and an unknown word refuses
        // the request.
        const QString route = body.value(QStringLiteral("lb_http_route")).toString();
        if (route == QLatin1String("absolute"))
            settings.absolute_lb_http_route = true;
        else if (route == QLatin1String("authority"))
            settings.absolute_lb_http_route = false;
        else if (!route.isEmpty())
            return relay_invalid_request();
        // Both named choices are checked before anything is stored, so a refused request changes
        // neither the service's settings nor the broker's.
        const QString answer = body.value(QStringLiteral("resume_answer")).toString();
        if (!answer.isEmpty() && answer != QLatin1String("receiver_cursor")
            && answer != QLatin1String("staking_point"))
            return relay_invalid_request();
        if (body.contains(QStringLiteral("single_link_lookup")))
            settings.single_link_lookup = body.value(QStringLiteral("single_link_lookup")).toString();
        // A value that is present but no whole number gives -1, which means no limit.
        if (body.contains(QStringLiteral("transfers_left")))
            settings.transfers_left = body.value(QStringLiteral("transfers_left")).toInteger(-1);
        set_relay_settings(settings);
        DevRelayBrokerSettings broker;
        on_service_thread([&] { broker = broker_->settings(); });
        // The current value serves as the default, so a field that is absent or of the wrong type
        // keeps its setting.
        broker.buffer_bytes = body.value(QStringLiteral("buffer_bytes")).toInteger(broker.buffer_bytes);
        broker.ping_interval_ms
            = body.value(QStringLiteral("ping_interval_ms")).toInt(broker.ping_interval_ms);
        broker.channel_lifetime
            = body.value(QStringLiteral("channel_lifetime")).toInteger(broker.channel_lifetime);
        if (!answer.isEmpty())
            broker.resume_at_receiver_cursor = answer == QLatin1String("receiver_cursor");
        set_relay_broker_settings(broker);
        return json_reply(200, {});
    }
    return error_reply(404, QStringLiteral("not_found"));
}

// Gives 64 lower-case hex digits for any token, the empty one included. Tokens are stored in this
// form, so a copy of the state doesn't hold a usable one.
QString dev_relay_token_hash(const QString &token)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Makes a new token and gives back the record to store, which has the hash and the expiry, along
// with the text to hand out once.
std::pair<DevService::Relay::Token, QString> DevService::Relay::Token::issue(std::int64_t expires_at)
{
    QString value = random_token(32);
    // Elements of a braced list are evaluated from left to right, so the hash is taken before the
    // text is moved out. Swapping the pair's order would hash an already emptied string.
    return { Token { dev_relay_token_hash(value), expires_at }, std::move(value) };
}

bool DevService::Relay::Token::matches(const QString &token) const
{
    const QByteArray offered = dev_relay_token_hash(token).toLatin1();
    const QByteArray stored = hash.toLatin1();
    // CRYPTO_memcmp needs equal lengths and takes the same time wherever the first difference
    // lies. The size test also keeps a token record that was never issued from matching, since its
    // empty hash is shorter than the 64 digits offered.
    return stored.size() == offered.size()
        && CRYPTO_memcmp(stored.constData(), offered.constData(), static_cast<size_t>(stored.size())) == 0;
}

} // namespace vorlen::devservice
