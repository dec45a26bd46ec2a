// The vault API's /__dev/vault/ switches and their C++ calls.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/account/dev_service_accounts.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_streaming_http_server.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

#include <chrono>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Answers a request whose values are malformed. The C++ calls further down see just success or
// failure, as status 200 or not, so the reason text is of use to HTTP callers alone.
DevReply bad(const QString &why)
{
    return error_reply(400, QStringLiteral("invalid_request"), QStringLiteral("devservice: %1").arg(why));
}

// Answers a request that names something the service does not hold, as a 404, to keep it apart
// from a malformed value, which gets a 400.
DevReply unknown(const QString &what)
{
    return error_reply(404, QStringLiteral("not_found"), QStringLiteral("devservice: unknown %1").arg(what));
}

// Success is status 200, with an empty object unless the switch has something to report. The
// helper ok below depends on that status.
DevReply done(const QJsonObject &body = {})
{
    return json_reply(200, body);
}

} // namespace

// The HTTP way into the switches. It returns nullopt for a path outside the prefix, so the caller
// can tell "not mine" from an error reply. For its own paths it checks the method, gathers the
// arguments into one JSON object and hands over to control_vault_locked, which the C++ calls use
// as well.
std::optional<DevReply> DevService::control_vault(const DevRequest &request)
{
    static const QString prefix = QStringLiteral("/__dev/vault/");
    if (!request.path.startsWith(prefix))
        return std::nullopt;
    const QString name = request.path.mid(prefix.size());
    // Taken here because control_vault_locked does no locking itself and expects mutex_ to be
    // held. It stays held until the reply is built.
    QMutexLocker lock(&mutex_);
    if (name == QLatin1String("blocks/log")) {
        if (request.method != "GET")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        return control_vault_locked(name, {});
    }
    if (name == QLatin1String("state")) {
        if (request.method != "GET")
            return error_reply(405, QStringLiteral("method_not_allowed"));
        const QUrlQuery query(request.query);
        // A GET has no body, so the vault id is moved from the query into the JSON object the
        // switch reads. Without an id the text is empty, which asks for the dump of all vaults.
        return control_vault_locked(name,
            { { QStringLiteral("vault_id"), query.queryItemValue(QStringLiteral("vault_id"), QUrl::FullyDecoded) } });
    }
    // The method is checked before the name, so a GET on an unknown switch is answered with 405,
    // not 404.
    if (request.method != "POST")
        return error_reply(405, QStringLiteral("method_not_allowed"));
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // An empty body does not parse as an object, so even a switch without fields, such as
    // blocks/close-idle, needs an empty JSON object.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return bad(QStringLiteral("the body is not a JSON object"));
    return control_vault_locked(name, document.object());
}

// Runs one switch, chosen by name, with mutex_ already held. The branches check their fields
// before they change stored state, so a refused body does not leave half of its changes behind.
// The branches return on their own; what reaches the end of the chain is the state dump.
DevReply DevService::control_vault_locked(const QString &name, const QJsonObject &body)
{
    Vault &v = *vault_;
    // A missing field and one that is not text both read as empty. Lookups then simply fail, but a
    // branch that must tell the two apart tests the field's type itself.
    const auto text = [&body](const char *key) { return body.value(QLatin1String(key)).toString(); };
    const auto account_of = [this](const QString &username) { return account_guid_locked(username); };
    // The dump shows usernames, while the records hold account ids. An id without an account gives
    // an empty name, not an error.
    const auto username_of = [this](const QString &guid) {
        const auto it = accounts_->accounts.constFind(guid);
        return it == accounts_->accounts.constEnd() ? QString() : it->data.username;
    };
    // Gives a pointer into the map so that branches can change the vault in place, or null for an
    // unknown id. It must not be kept after the lock is released or vaults are added or removed.
    const auto vault_of = [&v](const QString &id) -> Vault::VaultRecord * {
        const auto it = v.vaults.find(id);
        return it == v.vaults.end() ? nullptr : &*it;
    };

    if (name == QLatin1String("activity-page-size")) {
        const QJsonValue size = body.value(QStringLiteral("page_size"));
        // JSON numbers are doubles, so comparing with floor is what refuses 2.5. The value 0 is
        // allowed because activity applies the cap only when it is above 0; sending 0 lifts it
        // again.
        if (!size.isDouble() || size.toDouble() != std::floor(size.toDouble()) || size.toDouble() < 0
            || size.toDouble() > 25)
            return bad(QStringLiteral("page_size is a whole number from 0 to 25"));
        v.activity_page_cap = size.toInt();
        return done();
    }
    if (name == QLatin1String("generation")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        if (!vault)
            return unknown(QStringLiteral("vault"));
        // Raises the vault's generation by one without changing who may do what. The new value is
        // sent as text, which vault_generation below turns back into a number.
        ++vault->generation;
        return done({ { QStringLiteral("authorization_generation"), QString::number(vault->generation) } });
    }
    if (name == QLatin1String("revoke")) {
        // Three cases: absent means revoke, true means give access back, and any other type is
        // refused, so the text "true" does not silently revoke.
        const QJsonValue restore = body.value(QStringLiteral("restore"));
        if (!restore.isUndefined() && !restore.isBool())
            return bad(QStringLiteral("restore is true or false"));
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        const QString guid = account_of(text("username"));
        if (!vault || guid.isEmpty())
            return unknown(QStringLiteral("vault or account"));
        // Revoking twice leaves one entry in the set, and restoring an account that was not
        // revoked changes nothing there. The generation still rises in both cases.
        if (restore.toBool())
            vault->revoked.remove(guid);
        else
            vault->revoked.insert(guid);
        // Taking access back or giving it again changes who may act, so every held generation
        // goes stale.
        ++vault->generation;
        return done({ { QStringLiteral("authorization_generation"), QString::number(vault->generation) } });
    }
    if (name == QLatin1String("teams")) {
        // Written into the teams model, the one record of membership: every member active, in
        // the role given ({"username", "role"}) or as "Zazuv" (a plain username).
        QJsonArray members;
        for (const QJsonValue &member : body.value(QStringLiteral("members")).toArray()) {
            const QString username = member.isObject()
                ? member.toObject().value(QStringLiteral("username")).toString()
                : member.toString();
            // Members are checked one by one before the team's own fields, so an unknown member is
            // reported as 404 even when the owner is missing too.
            if (account_of(username).isEmpty())
                return unknown(QStringLiteral("member"));
            // The owner is passed separately, so an owner who is also in the member list is left
            // out of it. The comparison uses account ids, not the names as sent.
            if (account_of(username) == account_of(text("owner")))
                continue;
            QJsonObject entry { { QStringLiteral("username"), username } };
            if (member.isObject() && member.toObject().contains(QStringLiteral("role")))
                entry.insert(QStringLiteral("role"), member.toObject().value(QStringLiteral("role")));
            members.append(entry);
        }
        // toArray on a value that is no array gives an empty list, and the loop above would pass
        // without a word; the type is therefore tested here. An empty array is accepted and makes
        // a team with just its owner.
        if (text("team_id").isEmpty() || account_of(text("owner")).isEmpty()
            || !body.value(QStringLiteral("members")).isArray())
            return bad(QStringLiteral("a team id, a known owner and members"));
        // Filled in by seed_team_locked when it refuses, and passed on as the reason.
        QString why;
        if (!seed_team_locked({ { QStringLiteral("team_id"), text("team_id") },
                                  { QStringLiteral("name"), body.value(QStringLiteral("name")).toString(QStringLiteral("Team")) },
                                  { QStringLiteral("owner"), text("owner") }, { QStringLiteral("members"), members } },
                &why))
            return bad(why);
        return done();
    }
    if (name == QLatin1String("team-grants")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        const QString guid = account_of(text("username"));
        // A vault without a team id is treated like an unknown one, since a team key has no
        // meaning for it.
        if (!vault || guid.isEmpty() || vault->team_id.isEmpty())
            return unknown(QStringLiteral("team vault or account"));
        const auto algorithm = json_integer(body.value(QStringLiteral("tmk_wrap_algorithm")), 1, 2);
        if (!canonical_base64(body.value(QStringLiteral("sealed_tmk_b64"))) || !algorithm)
            return bad(QStringLiteral("a sealed key in base64 and its algorithm"));
        // Keyed by account, so a second call for the same user replaces the first grant. The
        // generation is left alone here, unlike in revoke.
        vault->team_grants.insert(guid, { text("sealed_tmk_b64"), 1, static_cast<int>(*algorithm) });
        return done();
    }
    if (name == QLatin1String("shared-scopes")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        const QString guid = account_of(text("username"));
        if (!vault || guid.isEmpty())
            return unknown(QStringLiteral("vault or account"));
        const auto folder = vault->objects.constFind(text("scope_object_id"));
        const auto algorithm = json_integer(body.value(QStringLiteral("wrap_algorithm")), 0, 2);
        // The end test must come first, since the next operand reads through the iterator. The
        // owner is refused as the receiver of a grant on their own vault, and can_write has to be
        // stated, as a missing value would otherwise read as false.
        if (folder == vault->objects.constEnd() || !folder->folder || guid == vault->owner
            || !canonical_base64(body.value(QStringLiteral("wrapped_scope_key_b64"))) || !algorithm
            || !body.value(QStringLiteral("scope_key_wrap_mode")).isString()
            || !body.value(QStringLiteral("can_write")).isBool())
            return bad(QStringLiteral("a folder of the vault, another account and its wrapped key"));
        Vault::ScopeGrant grant;
        grant.id = new_uuid();
        grant.guid = guid;
        grant.scope_object_id = folder->id;
        grant.wrapped_scope_key_b64 = text("wrapped_scope_key_b64");
        grant.wrap_algorithm = static_cast<int>(*algorithm);
        grant.scope_key_wrap_mode = text("scope_key_wrap_mode");
        grant.can_write = body.value(QStringLiteral("can_write")).toBool();
        // Appended, not keyed by account: a user can hold grants on several folders, and a
        // repeated call adds a second grant with an id of its own.
        vault->scope_grants.append(grant);
        return done({ { QStringLiteral("id"), grant.id } });
    }
    if (name == QLatin1String("user-key-material")) {
        // Sets an account's key material without going through the regular routes. All five values
        // must come together and have the right decoded size; the private key may have either of
        // two sizes.
        const QString guid = account_of(text("username"));
        if (guid.isEmpty())
            return unknown(QStringLiteral("account"));
        const auto key = [&body](const char *k) { return body.value(QLatin1String(k)); };
        const auto private_key = canonical_base64(key("wrapped_access_private_key_b64"));
        if (!base64_of_size(key("umk_salt_b64"), kSaltBytes) || !base64_of_size(key("wrapped_umk_b64"), kWrappedKeyBytes)
            || !base64_of_size(key("wrapped_recovery_umk_b64"), kWrappedKeyBytes)
            || !base64_of_size(key("access_public_key_b64"), kMlKemPublicKeyBytes) || !private_key
            || (private_key->size() != kWrappedSeedBytes && private_key->size() != kWrappedPrivateKeyBytes))
            return bad(QStringLiteral("the user key material is not valid"));
        // Starts from the stored record, or a default one, so that fields this switch does not
        // take, such as key_version, keep their values.
        Vault::UserKeyMaterial material = v.user_key_material.value(guid);
        // The first call stores wrap version 1 and each later one adds 1, so replacing the
        // material twice more gives 3. The contains test has to run before the insert below.
        material.wrap_version = v.user_key_material.contains(guid) ? material.wrap_version + 1 : 1;
        material.umk_salt_b64 = text("umk_salt_b64");
        material.wrapped_umk_b64 = text("wrapped_umk_b64");
        material.wrapped_recovery_umk_b64 = text("wrapped_recovery_umk_b64");
        material.wrapped_access_private_key_b64 = text("wrapped_access_private_key_b64");
        material.access_public_key_b64 = text("access_public_key_b64");
        v.user_key_material.insert(guid, material);
        return done();
    }
    if (name == QLatin1String("uploads")) {
        // A missing field and a bad one both give no value here. The contains tests below tell
        // them apart: missing leaves the setting as it is, bad refuses the request. The upper
        // bound works out at 604800 seconds.
        const auto upload = json_integer(body.value(QStringLiteral("upload_url_lifetime_seconds")), 0, 7 * 24 * 3600);
        const auto download = json_integer(body.value(QStringLiteral("download_url_lifetime_seconds")), 0, 7 * 24 * 3600);
        const QJsonValue headers = body.value(QStringLiteral("required_block_headers"));
        if (!keys_within(body, { QStringLiteral("upload_url_lifetime_seconds"), QStringLiteral("download_url_lifetime_seconds"),
                QStringLiteral("required_block_headers") })
            || (body.contains(QStringLiteral("upload_url_lifetime_seconds")) && !upload)
            || (body.contains(QStringLiteral("download_url_lifetime_seconds")) && !download)
            || (body.contains(QStringLiteral("required_block_headers")) && !headers.isObject()))
            return bad(QStringLiteral("lifetimes in seconds and an object of headers"));
        HeaderPairs extra;
        const QJsonObject header_object = headers.toObject();
        for (auto it = header_object.begin(); it != header_object.end(); ++it) {
            // A colon would break the header line apart. Content-Type is refused in any letter
            // case, since a test may not add a second one through this list. The headers are
            // gathered in a local list first, so a bad one halfway leaves the old settings whole.
            if (!it.value().isString() || it.key().isEmpty() || it.key().contains(QLatin1Char(':'))
                || it.key().compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0)
                return bad(QStringLiteral("header names and text values"));
            extra.append({ it.key().toLatin1(), it.value().toString().toLatin1() });
        }
        if (upload)
            v.upload_url_lifetime = *upload;
        if (download)
            v.download_url_lifetime = *download;
        // The list is replaced as a whole: an empty object clears it, while leaving the field out
        // keeps the former headers.
        if (body.contains(QStringLiteral("required_block_headers")))
            v.extra_block_headers = extra;
        return done();
    }
    if (name == QLatin1String("blocks/faults") || name == QLatin1String("blocks/hold")) {
        // One record type serves both switches, and the allowed keys keep them apart. A hold takes
        // after_bytes but no status or damage; a fault takes those but no after_bytes, and so
        // keeps the marker -1 that vault_blocks_disarm relies on.
        const bool hold = name == QLatin1String("blocks/hold");
        const QStringList keys = hold ? QStringList { QStringLiteral("object_id"), QStringLiteral("block_index"),
                                                      QStringLiteral("direction"), QStringLiteral("after_bytes") }
                                      : QStringList { QStringLiteral("object_id"), QStringLiteral("block_index"),
                                                      QStringLiteral("direction"), QStringLiteral("status"), QStringLiteral("times"),
                                                      QStringLiteral("corrupt"), QStringLiteral("truncate"),
                                                      QStringLiteral("content_length_delta"), QStringLiteral("gzip"),
                                                      QStringLiteral("redirect_to"), QStringLiteral("body"),
                                                      QStringLiteral("stall_ms"), QStringLiteral("delay_ms"),
                                                      QStringLiteral("content_length_form") };
        Vault::BlockFault fault;
        fault.object_id = text("object_id");
        fault.direction = text("direction").toLatin1();
        const auto index = json_integer(body.value(QStringLiteral("block_index")), 0, 2147483647);
        // A missing field takes the fallback without a range check, while a field that is present
        // must lie in the range. So truncate may be -1 by default, meaning not asked for, yet a
        // request that sends -1 is refused.
        const auto number = [&body](const char *key, std::int64_t fallback, std::int64_t min, std::int64_t max) {
            const QJsonValue value = body.value(QLatin1String(key));
            return value.isUndefined() ? std::optional<std::int64_t>(fallback) : json_integer(value, min, max);
        };
        // The range lets 1 to 99 through; the large check below refuses them, which leaves 0 for
        // "no status planted" and 100 to 599 for a real one.
        const auto status = number("status", 0, 0, 599);
        const auto times = number("times", 1, 1, 1000000);
        const auto truncate = number("truncate", -1, 0, 9007199254740991);
        const auto delta = number("content_length_delta", 0, -9007199254740991, 9007199254740991);
        const auto after = number("after_bytes", -1, 0, 9007199254740991);
        // Bounded: a stalled or delayed reply still ends, and a planted body stays small.
        const auto stall = number("stall_ms", 0, 0, 120000);
        const auto delay = number("delay_ms", 0, 0, 120000);
        const QJsonValue fault_body = body.value(QStringLiteral("body"));
        // A value of the wrong type reads as empty text, which is in the list of forms, so
        // extras_ok also has to test that the field is a string.
        const QString form = text("content_length_form");
        static const QStringList forms { QString(), QStringLiteral("missing"), QStringLiteral("doubled"),
            QStringLiteral("hex"), QStringLiteral("negative") };
        const bool extras_ok = stall && delay && forms.contains(form)
            && (fault_body.isUndefined() || (fault_body.isString() && fault_body.toString().size() <= 65536))
            && (!body.contains(QStringLiteral("content_length_form")) || body.value(QStringLiteral("content_length_form")).isString());
        const bool flags_ok = (!body.contains(QStringLiteral("corrupt")) || body.value(QStringLiteral("corrupt")).isBool())
            && (!body.contains(QStringLiteral("gzip")) || body.value(QStringLiteral("gzip")).isBool())
            && (!body.contains(QStringLiteral("redirect_to")) || body.value(QStringLiteral("redirect_to")).isString());
        // Order matters in this chain: the optionals are tested for a value before the later
        // operands read them. A hold must name after_bytes, and a planted body needs a planted
        // status to go with it. The object id is checked for its form alone, so a fault can be
        // armed before that object exists.
        if (!keys_within(body, keys) || !lower_uuid(fault.object_id) || !index
            || (fault.direction != "put" && fault.direction != "get") || !status || !times || !truncate || !delta
            || !after || !flags_ok || !extras_ok || (hold && *after < 0) || (status && *status != 0 && *status < 100)
            || (!fault_body.isUndefined() && *status == 0))
            return bad(QStringLiteral("an object, a block index, a direction and the fault's values"));
        fault.block_index = static_cast<int>(*index);
        fault.status = static_cast<int>(*status);
        fault.times = static_cast<int>(*times);
        fault.corrupt = body.value(QStringLiteral("corrupt")).toBool();
        fault.truncate = *truncate;
        fault.content_length_delta = *delta;
        fault.gzip = body.value(QStringLiteral("gzip")).toBool();
        fault.redirect_to = text("redirect_to");
        fault.hold_after_bytes = *after;
        if (fault_body.isString())
            fault.body = fault_body.toString().toUtf8();
        fault.stall_ms = *stall;
        fault.delay_ms = *delay;
        fault.content_length_form = form.toLatin1();
        // Faults are collected in a list, so several can be armed for the same block, and arming
        // one does not replace another.
        v.block_faults.append(fault);
        return done();
    }
    if (name == QLatin1String("blocks/close-idle")) {
        if (!body.isEmpty())
            return bad(QStringLiteral("no fields"));
        int ended = 0;
        // Adds up what each block server reports as closed; the caller gets the total, and 0 is a
        // success like any other.
        for (const auto &server : block_servers_)
            ended += server->close_idle();
        return done({ { QStringLiteral("closed"), ended } });
    }
    if (name == QLatin1String("blocks/rate")) {
        // The rate is required, so an empty object is refused and does not reset it. It is one
        // value for the whole service, not per vault or block.
        const auto rate = json_integer(body.value(QStringLiteral("bytes_per_second")), 0, 9007199254740991);
        if (!keys_within(body, { QStringLiteral("bytes_per_second") }) || !rate)
            return bad(QStringLiteral("bytes_per_second, 0 or more"));
        v.block_bytes_per_second = *rate;
        return done();
    }
    if (name == QLatin1String("download-pages")) {
        static const QStringList whats { QStringLiteral("wrapped_key"), QStringLiteral("object_version"),
            QStringLiteral("format"), QStringLiteral("block_count"), QStringLiteral("has_more"), QStringLiteral("tag") };
        Vault::DownloadPageRewrite rewrite;
        rewrite.object_id = text("object_id");
        rewrite.what = text("what");
        const auto page = json_integer(body.value(QStringLiteral("page")), 0, 2147483647);
        // Falling back to 1 just when the key is absent keeps a bad value from turning quietly
        // into the default: times 0 is refused, while no times at all means once.
        const auto times = json_integer(
            body.contains(QStringLiteral("times")) ? body.value(QStringLiteral("times")) : QJsonValue(1), 1, 1000000);
        const auto skip = json_integer(
            body.contains(QStringLiteral("skip")) ? body.value(QStringLiteral("skip")) : QJsonValue(0), 0, 1000000);
        // As with block faults, the object id is checked for form, not for existence, so a rewrite
        // can be set up ahead of the upload it concerns.
        if (!keys_within(body, { QStringLiteral("object_id"), QStringLiteral("page"), QStringLiteral("what"),
                QStringLiteral("times"), QStringLiteral("skip") })
            || !lower_uuid(rewrite.object_id) || !page || !times || !skip || !whats.contains(rewrite.what))
            return bad(QStringLiteral("an object, a page and what to change"));
        rewrite.page = static_cast<int>(*page);
        rewrite.times = static_cast<int>(*times);
        rewrite.skip = static_cast<int>(*skip);
        // Rewrites add up in a list; a second call does not replace the first, even for the same
        // object and page.
        v.download_page_rewrites.append(rewrite);
        return done();
    }
    if (name == QLatin1String("blocks/log")) {
        // Copies the log into the reply without clearing it, so reading twice shows the earlier
        // requests again. vault_blocks_log builds the same fields by itself, so a field added here
        // has to be added there too.
        QJsonArray log;
        for (const Vault::BlockLogEntry &entry : std::as_const(v.block_log))
            log.append(QJsonObject { { QStringLiteral("method"), QString::fromLatin1(entry.method) },
                { QStringLiteral("object_id"), entry.object_id }, { QStringLiteral("block_index"), entry.block_index },
                { QStringLiteral("status"), entry.status },
                { QStringLiteral("header_names"), QJsonArray::fromStringList(entry.header_names) },
                { QStringLiteral("cookie"), entry.cookie }, { QStringLiteral("authorization"), entry.authorization },
                { QStringLiteral("bytes"), static_cast<qint64>(entry.bytes) },
                { QStringLiteral("grant"), static_cast<qint64>(entry.grant) },
                { QStringLiteral("connection"), static_cast<qint64>(entry.connection) } });
        return done({ { QStringLiteral("requests"), log } });
    }
    if (name == QLatin1String("intake/challenges")) {
        const auto challenge = v.intake_challenges.find(text("challenge_id"));
        static const QStringList states = { QStringLiteral("pending"), QStringLiteral("verified"), QStringLiteral("failed"),
            QStringLiteral("expired") };
        if (challenge == v.intake_challenges.end())
            return unknown(QStringLiteral("challenge"));
        if (!states.contains(text("status")))
            return bad(QStringLiteral("status is pending, verified, failed or expired"));
        challenge->status = text("status");
        // The time must agree with the status, so that the challenge has run out by the clock as
        // well. Taking the smaller value leaves a challenge that had already run out with its
        // earlier time.
        if (challenge->status == QLatin1String("expired"))
            challenge->expires_at = std::min(challenge->expires_at, product_clock());
        const auto session = v.upload_sessions.find(challenge->upload_prepare_token);
        // The session's flag follows the status both ways: verified sets it, and going back to
        // pending, failed or expired takes it away. A challenge without a session is accepted and
        // changes just itself.
        if (session != v.upload_sessions.end())
            session->verified = challenge->status == QLatin1String("verified");
        return done();
    }
    if (name == QLatin1String("intake/human-check")) {
        // The type is tested so that a missing field is an error, not a quiet reset; clearing the
        // token takes an explicit empty string.
        if (!body.value(QStringLiteral("accepted_token")).isString())
            return bad(QStringLiteral("accepted_token is text; empty accepts none"));
        v.human_check_token = text("accepted_token");
        return done();
    }
    if (name == QLatin1String("intakes")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        if (!vault || !vault->is_vault_intake)
            return unknown(QStringLiteral("intake vault"));
        if (text("status") != QLatin1String("active") && text("status") != QLatin1String("closed"))
            return bad(QStringLiteral("status is active or closed"));
        // Sets the status of all the vault's intakes at once; a single one cannot be picked. A
        // vault that is not an intake vault was turned away above.
        for (Vault::Intake &intake : vault->intakes)
            intake.status = text("status");
        return done();
    }
    // Handled before the general tamper branch, which insists on an object id; a share link is
    // found by its own id instead.
    if (name == QLatin1String("tamper") && text("what") == QLatin1String("locator_hash")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        if (!vault)
            return unknown(QStringLiteral("vault"));
        for (Vault::ShareLink &link : vault->share_links) {
            if (link.id == text("share_link_id")) {
                // Flips the lowest bit of the last byte, so the hash keeps its length but no
                // longer matches. 0x4a becomes 0x4b, and a second call brings 0x4a back.
                link.public_locator_hash.back() = static_cast<char>(link.public_locator_hash.back() ^ 0x01);
                return done();
            }
        }
        return unknown(QStringLiteral("vault or share link"));
    }
    if (name == QLatin1String("tamper")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        // The contains test also protects the lookups with square brackets below, which would
        // otherwise add an empty object under an unknown id.
        if (!vault || !vault->objects.contains(text("object_id")))
            return unknown(QStringLiteral("vault or object"));
        if (text("what") == QLatin1String("sender_note")) {
            QJsonObject &note = vault->objects[text("object_id")].encrypted_sender_note;
            // The ciphertext is decoded, changed by one bit and encoded again. Altering the text
            // directly could produce invalid base64, and the reader would then stop at decoding
            // instead of at the decryption check a test is after.
            QByteArray bytes = QByteArray::fromBase64(note.value(QStringLiteral("ciphertext_b64")).toString().toLatin1());
            if (bytes.isEmpty())
                return bad(QStringLiteral("no sender note to tamper with"));
            bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
            note.insert(QStringLiteral("ciphertext_b64"), QString::fromLatin1(bytes.toBase64()));
            return done();
        }
        Vault::Object &target = vault->objects[text("object_id")];
        if (text("what") == QLatin1String("format") || text("what") == QLatin1String("block")) {
            // Just the last revision is touched, and it must be finished with at least one block.
            // A file planted through the objects switch has no blocks and is refused here.
            if (target.revisions.isEmpty() || !target.revisions.back().ready || target.revisions.back().blocks.isEmpty())
                return bad(QStringLiteral("the file has no stored content"));
            Vault::Revision &revision = target.revisions.back();
            if (text("what") == QLatin1String("format")) {
                QByteArray tag = QByteArray::fromBase64(
                    revision.encrypted_file_format.value(QStringLiteral("manifest_auth_tag_b64")).toString().toLatin1());
                if (tag.isEmpty())
                    return bad(QStringLiteral("no tag to tamper with"));
                // The same one-bit change as for the note, here in the tag of the file format,
                // while the blocks and the rest of the format stay as they were.
                tag.back() = static_cast<char>(tag.back() ^ 0x01);
                revision.encrypted_file_format.insert(QStringLiteral("manifest_auth_tag_b64"), QString::fromLatin1(tag.toBase64()));
                return done();
            }
            // The index is required and bounded by the blocks really stored: with three blocks, 0
            // to 2 are accepted.
            const auto index = json_integer(body.value(QStringLiteral("block_index")), 0, revision.blocks.size() - 1);
            if (!index)
                return bad(QStringLiteral("a stored block's index"));
            // The block is changed in its file on disk; the size and SHA-256 kept in the record
            // are not brought into line, so the stored bytes no longer agree with them.
            QFile file(revision.blocks.at(static_cast<int>(*index)).path);
            if (!file.open(QIODevice::ReadWrite))
                return bad(QStringLiteral("the block cannot be changed"));
            // One bit at a byte offset when asked; otherwise the first byte's lowest bit.
            const auto bit = json_integer(
                body.contains(QStringLiteral("bit")) ? body.value(QStringLiteral("bit")) : QJsonValue(0), 0, 7);
            // The bound is the last byte's offset. For an empty file max keeps it at 0 instead of
            // -1; offset 0 then passes, and reading the byte fails below.
            const auto offset = json_integer(
                body.contains(QStringLiteral("offset")) ? body.value(QStringLiteral("offset")) : QJsonValue(0), 0,
                std::max<qint64>(0, file.size() - 1));
            if (!bit || !offset)
                return bad(QStringLiteral("a bit from 0 to 7 and an offset inside the block"));
            char byte = 0;
            // Reading moves the position one byte on, so the second seek goes back to overwrite
            // the same byte. With bit 3 the mask is 1 << 3 = 8, and 0x41 becomes 0x49.
            if (!file.seek(*offset) || !file.getChar(&byte) || !file.seek(*offset)
                || !file.putChar(static_cast<char>(byte ^ (1 << *bit))))
                return bad(QStringLiteral("the block cannot be changed"));
            return done();
        }
        // The remaining kind is metadata. It is checked this late, so for an unknown kind a
        // missing vault or object is reported first.
        if (text("what") != QLatin1String("metadata"))
            return bad(QStringLiteral("what is \"metadata\", \"format\", \"block\", \"sender_note\" or \"locator_hash\""));
        QJsonObject &envelope = vault->objects[text("object_id")].envelope;
        QByteArray bytes = QByteArray::fromBase64(envelope.value(QStringLiteral("ciphertext_b64")).toString().toLatin1());
        if (bytes.isEmpty())
            return bad(QStringLiteral("no ciphertext to tamper with"));
        // Changes the last byte of the ciphertext inside the envelope; its other fields stay as
        // stored, so the envelope still looks well formed.
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
        envelope.insert(QStringLiteral("ciphertext_b64"), QString::fromLatin1(bytes.toBase64()));
        return done();
    }
    if (name == QLatin1String("objects")) {
        // Plants objects straight into one folder. The whole batch shares one parent, which must
        // already exist, so a tree takes one call per level: first the folder a, then the files
        // inside a.
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        const QString parent = text("parent_object_id");
        if (!vault || !vault->objects.contains(parent) || !vault->objects.value(parent).folder)
            return unknown(QStringLiteral("vault or folder"));
        const QJsonArray objects = body.value(QStringLiteral("objects")).toArray();
        QSet<QString> ids;
        // A first pass checks all ids before the second inserts anything, so one bad id leaves the
        // vault untouched. The local set catches an id used twice within the batch, which the
        // vault cannot know yet.
        for (const QJsonValue &value : objects) {
            const QString id = value.toObject().value(QStringLiteral("id")).toString();
            if (!lower_uuid(id) || ids.contains(id) || vault->objects.contains(id))
                return bad(QStringLiteral("every object needs an unused lower-case id"));
            ids.insert(id);
        }
        const std::int64_t now = product_clock();
        for (const QJsonValue &value : objects) {
            const QJsonObject item = value.toObject();
            Vault::Object object;
            object.id = item.value(QStringLiteral("id")).toString();
            object.parent_id = parent;
            // Anything but the exact text "file" makes a folder, a missing type included.
            object.folder = item.value(QStringLiteral("type")).toString() != QLatin1String("file");
            object.envelope = item.value(QStringLiteral("encrypted_metadata")).toObject();
            object.name_lookup_token_b64 = item.value(QStringLiteral("name_lookup_token_b64")).toString();
            object.search_index = item.value(QStringLiteral("search_index")).toObject();
            object.version = item.value(QStringLiteral("version")).toInt(1);
            object.vault_intake_upload = item.value(QStringLiteral("is_vault_intake_upload")).toBool();
            // Counted across the whole service, so objects planted together keep the order of the
            // batch in listings although their times are equal.
            object.seq = ++v.object_seq;
            object.created_at = now;
            object.updated_at = now;
            // A file needs one revision for its size to show in listings, which read the last one.
            // No blocks are attached, so it has a size but no content.
            if (!object.folder) {
                Vault::Revision revision;
                revision.version = object.version;
                revision.plain_byte_size = item.value(QStringLiteral("plain_byte_size")).toInteger();
                // Without a stored size the plain one is used: plain 1000 alone gives 1000 for
                // both.
                revision.stored_byte_size = item.value(QStringLiteral("stored_byte_size")).toInteger(revision.plain_byte_size);
                revision.created_at = now;
                object.revisions.append(revision);
            }
            vault->objects.insert(object.id, object);
        }
        // Reports the size of the batch, which is the number inserted since all of it was checked.
        // An empty batch succeeds with 0. The generation and the activity are not changed by this
        // switch.
        return done({ { QStringLiteral("inserted"), static_cast<int>(objects.size()) } });
    }
    if (name == QLatin1String("listing-faults")) {
        Vault::VaultRecord *vault = vault_of(text("vault_id"));
        const QString folder = text("folder_object_id");
        if (!vault || !vault->objects.contains(folder) || !vault->objects.value(folder).folder)
            return unknown(QStringLiteral("vault or folder"));
        // An empty or missing kind disarms the folder, and succeeds even when nothing was armed.
        if (text("what").isEmpty()) {
            v.listing_faults.remove(folder);
            return done();
        }
        static const QStringList kinds = { QStringLiteral("current_object_id"), QStringLiteral("duplicate_child"),
            QStringLiteral("foreign_parent"), QStringLiteral("inject"), QStringLiteral("not_current") };
        // Repeating a child needs no object, since browser takes the first row. The other kinds
        // name one, and it must be in this vault.
        const bool needs_object = text("what") != QLatin1String("duplicate_child");
        if (!kinds.contains(text("what")) || (needs_object && !vault->objects.contains(text("object_id"))))
            return bad(QStringLiteral("what is one of %1, with an object of the vault").arg(kinds.join(u',')));
        // One fault per folder: a new one replaces the old. browser reads it when that folder is
        // listed.
        v.listing_faults.insert(folder, { text("what"), text("object_id") });
        return done();
    }
    if (name == QLatin1String("sync/next-snapshot")) {
        // Reads an optional list of ids into out. Absent counts as fine and leaves the list empty;
        // a value that is no array, or an entry that is empty or not text, makes it fail.
        const auto ids = [&body](const char *key, QStringList *out) {
            const QJsonValue value = body.value(QLatin1String(key));
            if (value.isUndefined())
                return true;
            if (!value.isArray())
                return false;
            for (const QJsonValue &id : value.toArray()) {
                if (!id.isString() || id.toString().isEmpty())
                    return false;
                out->append(id.toString());
            }
            return true;
        };
        Vault::SnapshotRewrite rewrite;
        const QJsonValue set = body.value(QStringLiteral("set"));
        const QJsonValue tombstones = body.value(QStringLiteral("add_tombstones"));
        // toArray gives an empty list for an absent field, so the loop then leaves the result
        // true; with entries present, one that is no object spoils it.
        bool tombstones_ok = tombstones.isUndefined() || tombstones.isArray();
        for (const QJsonValue &tombstone : tombstones.toArray())
            tombstones_ok = tombstones_ok && tombstone.isObject();
        // The two calls to ids check and fill the rewrite in the same step, so they must run
        // before it is stored. If an earlier test fails they are skipped, which does no harm
        // because the half-filled rewrite is dropped.
        if (!keys_within(body, { QStringLiteral("vault_id"), QStringLiteral("set"), QStringLiteral("drop_items"),
                QStringLiteral("add_tombstones"), QStringLiteral("duplicate_items") })
            || !body.value(QStringLiteral("vault_id")).isString() || !(set.isUndefined() || set.isObject())
            || !tombstones_ok || !ids("drop_items", &rewrite.drop_items)
            || !ids("duplicate_items", &rewrite.duplicate_items))
            return bad(QStringLiteral("a vault, an object of fields to set, object ids to drop or list twice and "
                                      "tombstone objects to add"));
        if (!vault_of(text("vault_id")))
            return unknown(QStringLiteral("vault"));
        rewrite.set = set.toObject();
        rewrite.add_tombstones = tombstones.toArray();
        // Kept per vault, so a second call before the first is used replaces it instead of adding
        // to it.
        v.snapshot_rewrites.insert(text("vault_id"), rewrite);
        return done();
    }
    if (name == QLatin1String("storage")) {
        const QString guid = account_of(text("username"));
        const auto quota = json_integer(body.value(QStringLiteral("quota_bytes")), 0, 9007199254740991);
        if (guid.isEmpty() || !quota)
            return bad(QStringLiteral("a known account and a quota in bytes"));
        // The quota belongs to the account, not to a single vault, and a later call overwrites it.
        v.quota_bytes.insert(guid, *quota);
        return done();
    }
    // The end of the chain: any name not handled by now is unknown, and from here on the code
    // deals with the state dump alone.
    if (name != QLatin1String("state"))
        return unknown(QStringLiteral("vault switch"));

    // The state dump: opaque values exactly as stored, so a test can search it.
    const auto vault_json = [&](const Vault::VaultRecord &vault) {
        QJsonArray objects;
        QStringList ids = vault.objects.keys();
        // Sorted by id so that two dumps of the same vault list the objects in the same order,
        // whatever order the map gives.
        ids.sort();
        for (const QString &id : std::as_const(ids)) {
            const Vault::Object &object = vault.objects[id];
            QJsonArray revisions;
            for (const Vault::Revision &revision : object.revisions)
                revisions.append(QJsonObject { { QStringLiteral("version"), revision.version },
                    { QStringLiteral("block_count"), static_cast<int>(revision.blocks.size()) },
                    { QStringLiteral("encrypted_file_format"), revision.encrypted_file_format },
                    { QStringLiteral("plain_byte_size"), static_cast<qint64>(revision.plain_byte_size) },
                    { QStringLiteral("stored_byte_size"), static_cast<qint64>(revision.stored_byte_size) } });
            objects.append(QJsonObject { { QStringLiteral("id"), object.id },
                { QStringLiteral("parent_object_id"), object.parent_id },
                { QStringLiteral("type"), object.folder ? QStringLiteral("folder") : QStringLiteral("file") },
                { QStringLiteral("encrypted_metadata"), object.envelope },
                { QStringLiteral("name_lookup_token_b64"), object.name_lookup_token_b64 },
                { QStringLiteral("search_index"), object.search_index },
                { QStringLiteral("metadata_generation"), object.metadata_generation() },
                { QStringLiteral("version"), object.version }, { QStringLiteral("revisions"), revisions },
                { QStringLiteral("is_pending_delete"), object.pending_delete() },
                { QStringLiteral("deleting_at_epoch"), static_cast<qint64>(object.deleting_at) },
                { QStringLiteral("fully_deleted_at_epoch"), static_cast<qint64>(object.fully_deleted_at) },
                { QStringLiteral("is_vault_intake_upload"), object.vault_intake_upload },
                { QStringLiteral("encrypted_sender_note"), object.encrypted_sender_note } });
        }
        QJsonArray tombstones;
        for (const Vault::Tombstone &tombstone : vault.tombstones)
            tombstones.append(QJsonObject { { QStringLiteral("id"), tombstone.id },
                { QStringLiteral("parent_object_id"), tombstone.parent_id },
                { QStringLiteral("type"), tombstone.folder ? QStringLiteral("folder") : QStringLiteral("file") },
                { QStringLiteral("deleted_at_epoch"), static_cast<qint64>(tombstone.deleted_at) } });
        QJsonArray grants;
        // Maps and lists that hold account ids are written out with usernames, so a test can
        // compare them with the accounts it made.
        for (auto it = vault.team_grants.begin(); it != vault.team_grants.end(); ++it)
            grants.append(QJsonObject { { QStringLiteral("username"), username_of(it.key()) },
                { QStringLiteral("sealed_tmk_b64"), it->sealed_tmk_b64 },
                { QStringLiteral("tmk_version"), it->tmk_version },
                { QStringLiteral("tmk_wrap_algorithm"), it->tmk_wrap_algorithm } });
        QJsonArray scopes;
        for (const Vault::ScopeGrant &grant : vault.scope_grants)
            scopes.append(QJsonObject { { QStringLiteral("id"), grant.id },
                { QStringLiteral("username"), username_of(grant.guid) },
                { QStringLiteral("scope_object_id"), grant.scope_object_id },
                { QStringLiteral("wrapped_scope_key_b64"), grant.wrapped_scope_key_b64 },
                { QStringLiteral("wrap_algorithm"), grant.wrap_algorithm },
                { QStringLiteral("scope_key_wrap_mode"), grant.scope_key_wrap_mode },
                { QStringLiteral("can_write"), grant.can_write } });
        QJsonArray revoked;
        for (const QString &guid : vault.revoked)
            revoked.append(username_of(guid));
        QJsonArray intakes;
        for (const Vault::Intake &intake : vault.intakes)
            intakes.append(QJsonObject { { QStringLiteral("id"), intake.id }, { QStringLiteral("token"), intake.token },
                { QStringLiteral("status"), intake.status } });
        QJsonArray activity;
        for (const Vault::ActivityEvent &event : vault.activity) {
            activity.append(QJsonObject { { QStringLiteral("id"), event.id },
                { QStringLiteral("event_type"), event.event_type },
                { QStringLiteral("event_at_epoch"), static_cast<qint64>(event.event_at) },
                { QStringLiteral("actor"), username_of(event.actor) },
                { QStringLiteral("target_object_id"), event.target_object_id },
                { QStringLiteral("encrypted_metadata"), event.envelope } });
        }
        // A copy, so the extra flag does not get into the stored settings. The access code's hash
        // itself is not written out, just whether one is set.
        QJsonObject settings = vault.intake_settings.settings;
        settings.insert(QStringLiteral("access_code_configured"), !vault.intake_settings.access_code_hash.isEmpty());
        QJsonArray uploads;
        QStringList upload_ids = v.uploads.keys();
        upload_ids.sort();
        // The open uploads, then the finished ones still kept for a repeat.
        QList<const Vault::Upload *> listed;
        for (const QString &id : std::as_const(upload_ids))
            listed.append(&*v.uploads.constFind(id));
        // The order list and the map of finished uploads must be kept in step: each key in the
        // list is looked up and read without a test for absence.
        for (const QString &key : v.finished_upload_order)
            listed.append(&*v.finished_uploads.constFind(key));
        for (const Vault::Upload *kept : std::as_const(listed)) {
            const Vault::Upload &upload = *kept;
            // Uploads are stored for the whole service, so those of other vaults are passed over
            // here.
            if (upload.vault_id != vault.id)
                continue;
            QJsonArray blocks;
            for (const Vault::StoredBlock &block : upload.revision.blocks)
                blocks.append(QJsonObject { { QStringLiteral("cipher_byte_size"), static_cast<qint64>(block.cipher_byte_size) },
                    { QStringLiteral("stored"), !block.path.isEmpty() }, { QStringLiteral("completed"), block.completed },
                    { QStringLiteral("sha256_hex"), QString::fromLatin1(block.sha256.toHex()) } });
            uploads.append(QJsonObject { { QStringLiteral("object_id"), upload.object_id },
                { QStringLiteral("parent_object_id"), upload.parent_id }, { QStringLiteral("version"), upload.revision.version },
                { QStringLiteral("new_object"), upload.new_object }, { QStringLiteral("finalized"), upload.revision.ready },
                { QStringLiteral("encrypted_metadata"), upload.envelope }, { QStringLiteral("blocks"), blocks } });
        }
        QJsonArray links;
        for (const Vault::ShareLink &link : vault.share_links) {
            QJsonArray items;
            for (const Vault::ShareItem &item : link.items)
                items.append(QJsonObject { { QStringLiteral("object_id"), item.object_id },
                    { QStringLiteral("fek_wrapped_for_share_b64"), item.fek_wrapped_for_share_b64 },
                    { QStringLiteral("public_metadata_wrapped_b64"), item.public_metadata_wrapped_b64 } });
            links.append(QJsonObject { { QStringLiteral("id"), link.id }, { QStringLiteral("target_object_id"), link.target_object_id },
                { QStringLiteral("public_locator_hash_b64"), QString::fromLatin1(link.public_locator_hash.toBase64()) },
                { QStringLiteral("guest_key_wrapped_b64"), link.guest_key_wrapped_b64 },
                { QStringLiteral("expires_at_epoch"), static_cast<qint64>(link.expires_at) },
                { QStringLiteral("revoked_at_epoch"), static_cast<qint64>(link.revoked_at) },
                { QStringLiteral("max_downloads"), link.max_downloads }, { QStringLiteral("items"), items } });
        }
        // Generations go out as text, as in the other replies. The logo is given as its SHA-256
        // and not as bytes; a vault without one shows the digest of empty input, not an empty
        // string.
        return QJsonObject { { QStringLiteral("uploads"), uploads }, { QStringLiteral("share_links"), links }, { QStringLiteral("keep_revision_count"), vault.keep_revision_count },
            { QStringLiteral("versioning_enabled"), vault.versioning_enabled },
            { QStringLiteral("branding_enabled"), vault.branding_enabled },
            { QStringLiteral("branding_display_name"), vault.branding_display_name },
            { QStringLiteral("logo_content_type"), vault.logo_content_type },
            { QStringLiteral("logo_sha256_hex"),
                QString::fromLatin1(QCryptographicHash::hash(vault.logo, QCryptographicHash::Sha256).toHex()) }, { QStringLiteral("id"), vault.id }, { QStringLiteral("owner"), username_of(vault.owner) },
            { QStringLiteral("team_id"), vault.team_id }, { QStringLiteral("display_name"), vault.display_name },
            { QStringLiteral("metadata_privacy_mode"), vault.metadata_privacy_mode },
            { QStringLiteral("is_vault_intake"), vault.is_vault_intake },
            { QStringLiteral("root_object_id"), vault.root_object_id },
            { QStringLiteral("authorization_generation"), QString::number(vault.generation) },
            { QStringLiteral("is_pending_delete"), vault.pending_delete() },
            { QStringLiteral("deleting_at_epoch"), static_cast<qint64>(vault.deleting_at) },
            { QStringLiteral("fully_deleted_at_epoch"), static_cast<qint64>(vault.fully_deleted_at) },
            { QStringLiteral("root_dir_key_wrap_version"), vault.root_dir_key_wrap_version },
            { QStringLiteral("wrapped_root_dir_key_b64"), vault.wrapped_root_dir_key_b64 },
            { QStringLiteral("vault_intake_public_key_b64"), vault.vault_intake_public_key_b64 },
            { QStringLiteral("wrapped_vault_intake_private_key_b64"), vault.wrapped_vault_intake_private_key_b64 },
            { QStringLiteral("vault_intake_key_algorithm"), vault.vault_intake_key_algorithm },
            { QStringLiteral("vault_intake_settings"), settings }, { QStringLiteral("intakes"), intakes },
            { QStringLiteral("team_grants"), grants }, { QStringLiteral("scope_grants"), scopes },
            { QStringLiteral("revoked"), revoked }, { QStringLiteral("objects"), objects },
            { QStringLiteral("tombstones"), tombstones }, { QStringLiteral("activity"), activity } };
    };
    // Deletions due by now are gone from the dump as from every route.
    VaultRoutes { *this, v, DevRequest {}, QString(), QString(), product_clock() }.purge();
    // The vault is looked up after the purge, not before, because the purge may remove records and
    // a pointer taken earlier could be left dangling.
    const QString wanted = text("vault_id");
    if (!wanted.isEmpty()) {
        const Vault::VaultRecord *vault = vault_of(wanted);
        // One vault is returned with its fields at the top level, and the full dump below puts the
        // vaults in a list. Key material belongs to accounts, so it appears in the full dump
        // alone.
        return vault ? done(vault_json(*vault)) : unknown(QStringLiteral("vault"));
    }
    QJsonArray vaults;
    for (const Vault::VaultRecord &vault : std::as_const(v.vaults))
        vaults.append(vault_json(vault));
    QJsonArray materials;
    for (auto it = v.user_key_material.begin(); it != v.user_key_material.end(); ++it)
        materials.append(QJsonObject { { QStringLiteral("username"), username_of(it.key()) },
            { QStringLiteral("key_version"), it->key_version }, { QStringLiteral("wrap_version"), it->wrap_version },
            { QStringLiteral("umk_salt_b64"), it->umk_salt_b64 }, { QStringLiteral("wrapped_umk_b64"), it->wrapped_umk_b64 },
            { QStringLiteral("wrapped_recovery_umk_b64"), it->wrapped_recovery_umk_b64 },
            { QStringLiteral("wrapped_access_private_key_b64"), it->wrapped_access_private_key_b64 },
            { QStringLiteral("access_public_key_b64"), it->access_public_key_b64 } });
    return done({ { QStringLiteral("vaults"), vaults }, { QStringLiteral("user_key_material"), materials } });
}

namespace {

// The C++ calls below judge a switch by this alone; a 400 and a 404 look the same to them.
bool ok(const DevReply &reply)
{
    return reply.status == 200;
}

// Reads back the JSON the switch has just written, so the C++ calls get the same values as HTTP
// callers. A body that is no object gives an empty one.
QJsonObject body_of(const DevReply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

} // namespace

// Raises the generation and returns the new value; it is not a plain read, for which there is
// vault_authorization_generation. An unknown vault gives 0.
std::int64_t DevService::vault_generation(const QString &vault_id)
{
    QMutexLocker lock(&mutex_);
    const DevReply reply = control_vault_locked(QStringLiteral("generation"), { { QStringLiteral("vault_id"), vault_id } });
    return ok(reply) ? body_of(reply).value(QStringLiteral("authorization_generation")).toString().toLongLong() : 0;
}

// With restore true it gives access back, otherwise it takes it away. Either way a success makes
// the vault's generation one higher.
bool DevService::vault_revoke(const QString &vault_id, const QString &username, bool restore)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("revoke"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("username"), username },
            { QStringLiteral("restore"), restore } }));
}

// Sends members as plain usernames, so they get the default role, and no team name, so the
// switch's own default applies. Roles can be given through the HTTP switch.
bool DevService::vault_teams(const QString &team_id, const QString &owner, const QStringList &members)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("teams"),
        { { QStringLiteral("team_id"), team_id }, { QStringLiteral("owner"), owner },
            { QStringLiteral("members"), QJsonArray::fromStringList(members) } }));
}

// Returns false for a vault without a team as well as for an unknown vault or account, or a key
// that is not valid base64.
bool DevService::vault_team_grants(
    const QString &vault_id, const QString &username, const QString &sealed_tmk_b64, int tmk_wrap_algorithm)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("team-grants"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("username"), username },
            { QStringLiteral("sealed_tmk_b64"), sealed_tmk_b64 },
            { QStringLiteral("tmk_wrap_algorithm"), tmk_wrap_algorithm } }));
}

// Returns the new grant's id, or an empty string if the switch refused. Calling it again with the
// same values makes another grant with another id.
QString DevService::vault_shared_scopes(const QString &vault_id, const QString &scope_object_id,
    const QString &username, const QString &wrapped_scope_key_b64, int wrap_algorithm,
    const QString &scope_key_wrap_mode, bool can_write)
{
    QMutexLocker lock(&mutex_);
    const DevReply reply = control_vault_locked(QStringLiteral("shared-scopes"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("scope_object_id"), scope_object_id },
            { QStringLiteral("username"), username }, { QStringLiteral("wrapped_scope_key_b64"), wrapped_scope_key_b64 },
            { QStringLiteral("wrap_algorithm"), wrap_algorithm },
            { QStringLiteral("scope_key_wrap_mode"), scope_key_wrap_mode }, { QStringLiteral("can_write"), can_write } });
    return ok(reply) ? body_of(reply).value(QStringLiteral("id")).toString() : QString();
}

bool DevService::vault_user_key_material(const QString &username, const QJsonObject &material)
{
    QMutexLocker lock(&mutex_);
    QJsonObject body = material;
    // Inserted after the copy, so the argument wins over a username already in the material.
    body.insert(QStringLiteral("username"), username);
    return ok(control_vault_locked(QStringLiteral("user-key-material"), body));
}

// Covers the kinds that need nothing beyond the object. For a block or a share link use
// vault_tamper_with, since those need an index or a link id.
bool DevService::vault_tamper(const QString &vault_id, const QString &object_id, const QString &what)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("tamper"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("object_id"), object_id },
            { QStringLiteral("what"), what } }));
}

// Passes extra fields on to the switch, such as a block index of 0, an offset of 10 and a bit of
// 3. The vault id and the kind are written last and override the same keys in extra.
bool DevService::vault_tamper_with(const QString &vault_id, const QString &what, const QJsonObject &extra)
{
    QMutexLocker lock(&mutex_);
    QJsonObject body = extra;
    body.insert(QStringLiteral("vault_id"), vault_id);
    body.insert(QStringLiteral("what"), what);
    return ok(control_vault_locked(QStringLiteral("tamper"), body));
}

int DevService::vault_objects(const QString &vault_id, const QString &parent_object_id, const QJsonArray &objects)
{
    QMutexLocker lock(&mutex_);
    const DevReply reply = control_vault_locked(QStringLiteral("objects"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("parent_object_id"), parent_object_id },
            { QStringLiteral("objects"), objects } });
    // A refusal gives -1, so it can be told from an empty batch, which gives 0.
    return ok(reply) ? body_of(reply).value(QStringLiteral("inserted")).toInt() : -1;
}

bool DevService::vault_storage(const QString &username, std::int64_t quota_bytes)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("storage"),
        { { QStringLiteral("username"), username }, { QStringLiteral("quota_bytes"), static_cast<qint64>(quota_bytes) } }));
}

// Limits the events per activity page to 1 to 25; 0 lifts the limit.
bool DevService::vault_activity_page_size(int page_size)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(
        QStringLiteral("activity-page-size"), { { QStringLiteral("page_size"), page_size } }));
}

// An empty vault id returns the dump of all vaults with the key material, in another shape than
// that of one vault. Deletions that are due are carried out first, so this call can change what is
// stored. A refusal gives an empty object.
QJsonObject DevService::vault_state(const QString &vault_id)
{
    QMutexLocker lock(&mutex_);
    const DevReply reply = control_vault_locked(QStringLiteral("state"), { { QStringLiteral("vault_id"), vault_id } });
    return ok(reply) ? body_of(reply) : QJsonObject();
}

// Reads the generation directly, without the switches, and so without raising it. An unknown vault
// gives an empty string, and as_const keeps the lookup from detaching the shared map.
QString DevService::vault_authorization_generation(const QString &vault_id)
{
    QMutexLocker lock(&mutex_);
    const auto it = std::as_const(vault_->vaults).find(vault_id);
    return it == vault_->vaults.cend() ? QString() : QString::number(it->generation);
}

void DevService::vault_uploads(std::int64_t upload_url_lifetime_seconds, std::int64_t download_url_lifetime_seconds,
    const QJsonObject &required_block_headers)
{
    QMutexLocker lock(&mutex_);
    // The reply is dropped: a value out of range leaves all three settings as they were, and the
    // caller is not told. The headers are sent along each time, so an empty object clears those
    // set before.
    control_vault_locked(QStringLiteral("uploads"),
        { { QStringLiteral("upload_url_lifetime_seconds"), static_cast<qint64>(upload_url_lifetime_seconds) },
            { QStringLiteral("download_url_lifetime_seconds"), static_cast<qint64>(download_url_lifetime_seconds) },
            { QStringLiteral("required_block_headers"), required_block_headers } });
}

// Takes the fault as the switch reads it. False means that it was refused and nothing was armed.
bool DevService::vault_blocks_faults(const QJsonObject &fault)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("blocks/faults"), fault));
}

// Returns how many connections were closed, or -1 on a refusal, so that 0 can mean that none were
// idle.
int DevService::vault_blocks_close_idle()
{
    QMutexLocker lock(&mutex_);
    const DevReply reply = control_vault_locked(QStringLiteral("blocks/close-idle"), {});
    return reply.status == 200
        ? QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("closed")).toInt()
        : -1;
}

bool DevService::vault_blocks_rate(std::int64_t bytes_per_second)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("blocks/rate"),
        { { QStringLiteral("bytes_per_second"), static_cast<qint64>(bytes_per_second) } }));
}

// Leaves out times, so the rewrite is set for one use. Skip 0 asks for no pages to be passed over
// first.
bool DevService::vault_download_pages(const QString &object_id, int page, const QString &what, int skip)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("download-pages"),
        { { QStringLiteral("object_id"), object_id }, { QStringLiteral("page"), page }, { QStringLiteral("what"), what },
            { QStringLiteral("skip"), skip } }));
}

// An empty what clears the fault on that folder; the object id is then not looked at.
bool DevService::vault_listing_faults(
    const QString &vault_id, const QString &folder_object_id, const QString &what, const QString &object_id)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("listing-faults"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("folder_object_id"), folder_object_id },
            { QStringLiteral("what"), what }, { QStringLiteral("object_id"), object_id } }));
}

// The vault id argument is written over any in the rewrite. Other keys go through unchanged, and
// one the switch does not know makes it refuse.
bool DevService::vault_sync_next_snapshot(const QString &vault_id, const QJsonObject &rewrite)
{
    QMutexLocker lock(&mutex_);
    QJsonObject body = rewrite;
    body.insert(QStringLiteral("vault_id"), vault_id);
    return ok(control_vault_locked(QStringLiteral("sync/next-snapshot"), body));
}

// Arms a hold for one block in one direction, put or get. after_bytes must be 0 or more, because a
// negative count marks the entries that are not holds.
bool DevService::vault_blocks_hold(
    const QString &object_id, int block_index, const QString &direction, std::int64_t after_bytes)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("blocks/hold"),
        { { QStringLiteral("object_id"), object_id }, { QStringLiteral("block_index"), block_index },
            { QStringLiteral("direction"), direction }, { QStringLiteral("after_bytes"), static_cast<qint64>(after_bytes) } }));
}

void DevService::vault_blocks_disarm()
{
    QMutexLocker lock(&mutex_);
    // Faults carry -1 in this field and stay armed; just the holds go. Requests that are already
    // parked are not woken by this; that takes vault_blocks_release.
    vault_->block_faults.removeIf([](const Vault::BlockFault &fault) { return fault.hold_after_bytes >= 0; });
}

// Adds the counts up, since one block and direction can have several requests parked: entries of 2
// and 1 give 3.
int DevService::vault_blocks_held_count() const
{
    QMutexLocker lock(&mutex_);
    int parked = 0;
    for (const int count : vault_blocks_parked_)
        parked += count;
    return parked;
}

bool DevService::vault_block_held(const QString &object_id, int block_index, const QString &direction) const
{
    QMutexLocker lock(&mutex_);
    // The key is the object id, block index and direction joined by slashes, ending for example in
    // /2/get. vault_blocks_release builds the same form, and the two must stay alike for a test to
    // release what it sees held.
    return vault_blocks_parked_.contains(QStringLiteral("%1/%2/%3").arg(object_id).arg(block_index).arg(direction));
}

void DevService::vault_blocks_release(const QString &object_id, int block_index, const QString &direction)
{
    {
        QMutexLocker lock(&mutex_);
        // A counter, not a flag, so two releases of the same block are both kept. It is raised
        // under the lock so that a waiting thread cannot miss the change between testing and going
        // to sleep.
        ++vault_block_releases_[QStringLiteral("%1/%2/%3").arg(object_id).arg(block_index).arg(direction)];
    }
    // Called after the inner scope has let the lock go, so a woken thread need not wait for this
    // one. All waiters are woken, because they share one condition and each has to look at its own
    // key.
    block_release_.notify_all();
}

// Waits until no block request is open, or the time runs out; the result is the test's final
// answer, so false means some were still open. The wait lets go of mutex_ while sleeping, which
// other threads need to finish their requests. If nothing is open it returns at once.
bool DevService::vault_blocks_wait_quiet(int timeout_ms) const
{
    QMutexLocker lock(&mutex_);
    return block_release_.wait_for(mutex_, std::chrono::milliseconds(timeout_ms), [&] { return vault_blocks_open_ == 0; });
}

// Copies the log under the lock, so the caller can go through it while new requests are being
// added.
QJsonArray DevService::vault_blocks_log() const
{
    QMutexLocker lock(&mutex_);
    QJsonArray log;
    for (const Vault::BlockLogEntry &entry : std::as_const(vault_->block_log))
        log.append(QJsonObject { { QStringLiteral("method"), QString::fromLatin1(entry.method) },
            { QStringLiteral("object_id"), entry.object_id }, { QStringLiteral("block_index"), entry.block_index },
            { QStringLiteral("status"), entry.status },
            { QStringLiteral("header_names"), QJsonArray::fromStringList(entry.header_names) },
            { QStringLiteral("cookie"), entry.cookie }, { QStringLiteral("authorization"), entry.authorization },
            { QStringLiteral("bytes"), static_cast<qint64>(entry.bytes) },
            { QStringLiteral("grant"), static_cast<qint64>(entry.grant) },
            { QStringLiteral("connection"), static_cast<qint64>(entry.connection) } });
    return log;
}

// Reads the service's running count of grants, not that of one vault; a test compares two readings
// to see what happened in between.
std::int64_t DevService::vault_block_grants() const
{
    QMutexLocker lock(&mutex_);
    return vault_->capability_grants;
}

// The C++ way to decide a challenge. False means an unknown challenge or a status outside the four
// allowed ones.
bool DevService::vault_intake_challenges(const QString &challenge_id, const QString &status)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("intake/challenges"),
        { { QStringLiteral("challenge_id"), challenge_id }, { QStringLiteral("status"), status } }));
}

// An empty token clears the accepted one. The argument is always text, so the switch's type check
// passes and the reply can be ignored.
void DevService::vault_intake_human_check(const QString &accepted_token)
{
    QMutexLocker lock(&mutex_);
    control_vault_locked(QStringLiteral("intake/human-check"), { { QStringLiteral("accepted_token"), accepted_token } });
}

// Opens or closes all of a vault's intakes together; status is active or closed. A vault that is
// not an intake vault gives false.
bool DevService::vault_intakes(const QString &vault_id, const QString &status)
{
    QMutexLocker lock(&mutex_);
    return ok(control_vault_locked(QStringLiteral("intakes"),
        { { QStringLiteral("vault_id"), vault_id }, { QStringLiteral("status"), status } }));
}

} // namespace vorlen::devservice
