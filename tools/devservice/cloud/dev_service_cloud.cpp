/*
 * Answers the requests under the cloud transfer collection, from options and create through seal,
 * receive and revoke. dispatch_cloud resolves the path to a route, checks method, credentials,
 * body type and id, runs one handler and logs its reply; take_cloud_fault_locked can supply a
 * fault for the same route. The handlers share the transfers map along with the receive sessions,
 * cursors and token owners, and they also bind and free the relay's auth codes. A transfer is
 * created, its segments are committed by the data side, it is sealed, and recipients then report
 * it saved. Handlers check everything they may refuse before they change stored state.
 */
#include "devservice/cloud/dev_service_cloud.h"
#include "devservice/account/dev_service_product.h"
#include "devservice/cloud/dev_cloud_data.h"
#include "devservice/cloud/dev_cloud_values.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/relay/dev_service_relay.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace vorlen::devservice {

using namespace cloud_values;

namespace {

const QString kCloudCollection = QStringLiteral("/api/v1/cloud-transfers");
const QString kPrivateWorkspace = QStringLiteral("private_workspace");
// These two bounds apply to the decoded bytes of the encrypted descriptor and the encrypted final
// manifest, not to the length of their base64url text.
constexpr qsizetype kDocumentMinBytes = 41;
constexpr qsizetype kDocumentMaxBytes = 1048616;
constexpr qsizetype kMaxFriendlyName = 200;
constexpr qsizetype kMaxFiles = 6000;
// At 2^52 a single file's size stays below kMaxSafeInteger, so a double still holds it exactly.
constexpr std::int64_t kMaxFileBytes = std::int64_t { 1 } << 52;

// A cloud request resolved to its route: the name faults, holds and the log use, and the
// transfer id (or, for bootstrap, the locator hash) as the path spells it.
struct CloudRoute
{
    QString name; // empty: under the collection but no such route
    QByteArray method; // the one method the route takes
    QString id;
};

// An empty result means the path lies outside the collection and dispatch_cloud leaves it to
// others; a route with an empty name means it lies inside but matches nothing, which becomes a
// 404. Where two routes share a path the request's method picks one, and an unexpected method
// falls to the default: PUT on the collection resolves to create, whose method is POST, and so
// ends as a 405.
std::optional<CloudRoute> cloud_route(const DevRequest &request)
{
    const QString &path = request.path;
    // The slash is part of the prefix test, so a longer sibling name that merely starts with the
    // collection's text is not taken for a cloud path.
    if (path != kCloudCollection && !path.startsWith(kCloudCollection + QLatin1Char('/')))
        return std::nullopt;
    if (path == kCloudCollection)
        return CloudRoute { request.method == "GET" ? QStringLiteral("list")
                                                    : QStringLiteral("create"),
            request.method == "GET" ? "GET" : "POST", {} };
    // The first part is the id and the others are joined again: "<id>/receive/release" gives the
    // rest "receive/release", which the table below matches as one suffix.
    const QStringList parts = path.mid(kCloudCollection.size() + 1).split(QLatin1Char('/'));
    const QString id = parts.front();
    const QString rest = parts.mid(1).join(QLatin1Char('/'));
    // This must come before the single-part case below, which would read "options" as a transfer
    // id.
    if (parts.size() == 1 && id == QLatin1String("options"))
        return CloudRoute { QStringLiteral("options"), "GET", {} };
    if (parts.size() == 1)
        return CloudRoute { request.method == "DELETE" ? QStringLiteral("revoke")
                                                       : QStringLiteral("get"),
            request.method == "DELETE" ? "DELETE" : "GET", id };
    // Maps the path after the id to a route name and its method. Two names differ from their
    // suffix: "receive/release" is release, and "inventory" is final_inventory, so the plain name
    // inventory does not come from this table.
    static const QList<std::pair<QString, std::pair<QString, QByteArray>>> routes = {
        { QStringLiteral("seal"), { QStringLiteral("seal"), "POST" } },
        { QStringLiteral("bootstrap"), { QStringLiteral("bootstrap"), "GET" } },
        { QStringLiteral("descriptor"), { QStringLiteral("descriptor"), "POST" } },
        { QStringLiteral("receive"), { QStringLiteral("receive"), "POST" } },
        { QStringLiteral("receive/release"), { QStringLiteral("release"), "POST" } },
        { QStringLiteral("inventory"), { QStringLiteral("final_inventory"), "GET" } },
        { QStringLiteral("saved"), { QStringLiteral("saved"), "POST" } },
        { QStringLiteral("name"), { QStringLiteral("name"), "POST" } },
        { QStringLiteral("expiry"), { QStringLiteral("expiry"), "POST" } },
    };
    // The data side is asked first, so a suffix it claims does not reach the table. Its pair holds
    // the route name and the method.
    if (const auto data = cloud_data_route(rest, request))
        return CloudRoute { data->first, data->second, id };
    for (const auto &[suffix, route] : routes) {
        if (rest == suffix)
            return CloudRoute { route.first, route.second, id };
    }
    // The id is kept although no route matched, so the log line of the 404 still shows which
    // transfer the path named.
    return CloudRoute { {}, {}, id };
}

enum class Credentials { cookie, anonymous, bearer };

// Says which credential a route takes. A name in neither list falls to the cookie, so a new
// recipient route has to be entered here or dispatch_cloud will demand a signed-in account for it.
Credentials credentials_of(const QString &route)
{
    static const QStringList anonymous
        = { QStringLiteral("bootstrap"), QStringLiteral("descriptor"), QStringLiteral("receive") };
    static const QStringList bearer
        = { QStringLiteral("release"), QStringLiteral("final_inventory"), QStringLiteral("saved"),
              QStringLiteral("inventory"), QStringLiteral("download_grant") };
    if (anonymous.contains(route))
        return Credentials::anonymous;
    if (bearer.contains(route))
        return Credentials::bearer;
    return Credentials::cookie;
}

// The routes that take a transfer id as given, in any letter case.
bool is_management_route(const QString &route)
{
    // Seal and the recipient routes are not among these, so an id with capitals is refused there
    // with 400, while here it is lower-cased first.
    return route == QLatin1String("revoke") || route == QLatin1String("get")
        || route == QLatin1String("name") || route == QLatin1String("expiry");
}

DevReply invalid_request(const QString &message = QString())
{
    return error_reply(400, QStringLiteral("invalid_request"), message);
}

// One answer covers an unknown id, another account's transfer and a revoked transfer, so a caller
// cannot learn from it which of these applies.
DevReply not_found()
{
    return error_reply(404, QStringLiteral("cloud_transfer_not_found"));
}

// Malformed JSON, an empty body and a top level that is not an object all give an empty result.
// Callers check the keys themselves.
std::optional<QJsonObject> json_object_of(const DevRequest &request)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QString funding_name(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("dero_zaru");
    case 2:
        return QStringLiteral("free_account");
    case 3:
        return QStringLiteral("relay_subscription");
    default:
        return {};
    }
}

// Goes through funding_name so that each spelling stands in one place. An unknown name gives 0,
// which create_route refuses; a fourth code would need this loop's bound raised as well.
int funding_code(const QString &name)
{
    for (int code = 1; code <= 3; ++code) {
        if (funding_name(code) == name)
            return code;
    }
    return 0;
}

// The salt's bytes come before the password's UTF-8 bytes. create_route and recipient_refusal must
// both go through this function, or a correct password would stop matching its stored digest.
QByteArray password_digest(const QByteArray &salt, const QString &password)
{
    return QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256);
}

// Frames of the file, each stored with its overhead.
std::int64_t cipher_bytes_of(std::int64_t logical_bytes)
{
    // Rounds up to whole frames: one byte more than a full frame counts as two frames and carries
    // the overhead twice. An empty file has no frames and so costs nothing.
    const std::int64_t frames = (logical_bytes + kCloudFrameBytes - 1) / kCloudFrameBytes;
    return logical_bytes + frames * kCloudFrameOverheadBytes;
}

// Rounds up twice, first to frames and then to segments: nine frames at four per segment give (9 +
// 3) / 4 = 3 segments, the last holding one frame. An empty file has 0 segments, which
// delivery_state has to allow for.
std::int64_t segment_count_of(std::int64_t logical_bytes, int frames_per_segment)
{
    const std::int64_t frames = (logical_bytes + kCloudFrameBytes - 1) / kCloudFrameBytes;
    return (frames + frames_per_segment - 1) / frames_per_segment;
}

QString cloud_text_of(std::int64_t value)
{
    return QString::number(value);
}

// Funding is offered when it is both enabled and eligible. A key that is missing or is not a
// boolean counts as no, so an account's own options can withdraw an offer by replacing either
// value.
bool offered(const QJsonObject &options, const QString &funding)
{
    const QJsonValue enabled = options.value(QStringLiteral("enabled")).toObject().value(funding);
    const QJsonValue eligible = options.value(QStringLiteral("preview"))
                                    .toObject()
                                    .value(QStringLiteral("funding"))
                                    .toObject()
                                    .value(funding)
                                    .toObject()
                                    .value(QStringLiteral("eligible"));
    return enabled.isBool() && enabled.toBool() && eligible.isBool() && eligible.toBool();
}

// The fallback applies when the key is absent and also when its value is not an integral number,
// so a malformed override does not become a limit of zero.
std::int64_t option_seconds(const QJsonObject &options, const QString &key, std::int64_t fallback)
{
    return json_integer(options.value(key)).value_or(fallback);
}

// The relay's auth codes hold an empty scope for the private workspace, so the name has to be
// translated before create_route compares the two or builds its attempt key.
QString scope_of(const QString &workspace)
{
    return workspace == kPrivateWorkspace ? QString() : workspace;
}

// The workspace_id item of a management route, when given, must be the transfer's.
std::optional<DevReply> workspace_query(
    const DevRequest &request, std::optional<QString> *workspace)
{
    // An empty result here means the query is acceptable, and the workspace stays unset when no
    // item names it. Because query_items refuses repeated names, the loop below assigns it at most
    // once.
    const auto items = query_items(request.query);
    if (!items)
        return invalid_request();
    for (const auto &[name, value] : *items) {
        if (name != QLatin1String("workspace_id") || value.isEmpty())
            return invalid_request(QStringLiteral("unexpected query item"));
        *workspace = value;
    }
    return std::nullopt;
}

} // namespace

// Checks a recipient's proof in a fixed order: the form of the three values (400), then locator
// and capability (403), then the password. The password refusal is therefore seen by those who
// already hold the right capability.
std::optional<DevReply> DevService::Cloud::recipient_refusal(
    const Transfer &transfer, const QJsonObject &body)
{
    const QString locator_hash = body.value(QStringLiteral("locator_hash")).toString();
    // The capability is 32 bytes, or 43 characters of text. The hash compared below covers the
    // decoded bytes, unlike a session token, whose text is hashed.
    const auto capability
        = canonical_base64url(body.value(QStringLiteral("recipient_capability")), 32, 32);
    if (!body.value(QStringLiteral("locator_hash")).isString() || !lower_hex(locator_hash, 64)
        || !capability || !body.value(QStringLiteral("password")).isString())
        return invalid_request();
    if (locator_hash != transfer.locator_hash
        || sha256_hex(*capability) != transfer.recipient_capability_hash)
        return error_reply(403, QStringLiteral("cloud_recipient_forbidden"));
    // An empty stored hash means the transfer has no password. The body must still carry the
    // password as a string, but its content is then ignored.
    if (!transfer.password_hash.isEmpty()
        && password_digest(
               transfer.password_salt, body.value(QStringLiteral("password")).toString())
            != transfer.password_hash)
        return error_reply(403, QStringLiteral("cloud_transfer_password_required"));
    return std::nullopt;
}

// Gives the record either bare or under a "transfer" key. In management_route the get reply
// follows a setting, while the replies to changes use the wrapped form.
DevReply DevService::Cloud::record_reply(
    std::int64_t now, int status, const Transfer &transfer, bool top_level)
{
    const QJsonObject body = record(transfer, now);
    return json_reply(
        status, top_level ? body : QJsonObject { { QStringLiteral("transfer"), body } });
}

// The order of the tests is the rule: one failed segment among stored ones reports 4, not 2, and a
// seal outranks both. A transfer revoked after its seal is not 5 here; it goes on to report 3
// unless a seeded state says otherwise.
int DevService::Cloud::upload_state(const Transfer &transfer)
{
    if (transfer.revoked && transfer.revoked_before_seal)
        return 5;
    if (transfer.seeded && transfer.seeded_upload_state)
        return *transfer.seeded_upload_state;
    if (transfer.complete || transfer.sealed())
        return 3;
    if (transfer.any_segment_in(QStringLiteral("failed")))
        return 4;
    if (transfer.any_segment_stored())
        return 2;
    return 1;
}

// Revocation and expiry come before a seeded state, so seeding cannot keep an ended transfer
// looking alive. After them the furthest progress wins: saved, then a live session, then
// availability.
int DevService::Cloud::delivery_state(const Transfer &transfer, std::int64_t now)
{
    if (transfer.revoked)
        return 5;
    if (transfer.expired(now))
        return 6;
    if (transfer.seeded && transfer.seeded_delivery_state)
        return *transfer.seeded_delivery_state;
    bool live = false;
    // One saved session settles the answer even when it has since been released or has expired, so
    // liveness may be judged only after the loop has seen them all.
    for (const ReceiveSession &session : transfer.sessions) {
        if (session.saved)
            return 4;
        live = live || (!session.released && now < session.expires_at);
    }
    if (live)
        return 3;
    // One committed segment is enough to make a transfer available, even before its seal. Empty
    // files have no segments, so a transfer made up of them alone has to be judged by the seal
    // instead.
    bool segments = false;
    for (const File &file : transfer.files)
        segments = segments || file.segment_count > 0;
    // Without segments there is nothing to fetch before the seal.
    const bool available
        = segments ? transfer.any_segment_in(QStringLiteral("committed")) : transfer.sealed();
    return available ? 2 : 1;
}

QJsonObject DevService::Cloud::record(const Transfer &transfer, std::int64_t now)
{
    // The seeded keys go in first and the computed ones are inserted over them, so seeding can add
    // keys to a record but cannot replace those listed below. The file count is the exception, as
    // it is read back from the seeded keys.
    QJsonObject record = transfer.seeded_extra;
    // A seeded transfer can state a file count without having the File entries to match it.
    const int file_count = transfer.seeded_extra.contains(QStringLiteral("file_count"))
        ? transfer.seeded_extra.value(QStringLiteral("file_count")).toInt()
        : static_cast<int>(transfer.files.size());
    const std::initializer_list<std::pair<QString, QJsonValue>> keys = {
        { QStringLiteral("transfer_id"), transfer.id },
        { QStringLiteral("friendly_name"), transfer.friendly_name },
        { QStringLiteral("workspace_id"), transfer.workspace_id },
        { QStringLiteral("password_enabled"), !transfer.password_hash.isEmpty() },
        { QStringLiteral("file_count"), file_count },
        { QStringLiteral("upload_processing_mode"), transfer.upload_processing_mode },
        { QStringLiteral("funding"), transfer.funding },
        { QStringLiteral("logical_bytes"), static_cast<qint64>(transfer.logical_bytes) },
        { QStringLiteral("retained_cipher_bytes"),
            static_cast<qint64>(transfer.retained_cipher_bytes) },
        { QStringLiteral("accounted_bytes"), static_cast<qint64>(transfer.accounted_bytes) },
        { QStringLiteral("created_at"), static_cast<qint64>(transfer.created_at) },
        { QStringLiteral("expires_at"), static_cast<qint64>(transfer.expires_at) },
        { QStringLiteral("upload_completed_at"),
            static_cast<qint64>(transfer.upload_completed_at) },
        { QStringLiteral("upload_state"), upload_state(transfer) },
        { QStringLiteral("delivery_state"), delivery_state(transfer, now) },
        { QStringLiteral("cleanup_state"), transfer.cleanup_state },
        // The service's own keys, which the agent must not pass on.
        { QStringLiteral("locator_hash"), transfer.locator_hash },
        { QStringLiteral("recipient_capability_hash"), transfer.recipient_capability_hash },
        { QStringLiteral("owner_account_guid"), transfer.owner },
        { QStringLiteral("storage_prefix"), transfer.storage_prefix },
    };
    for (const auto &[key, value] : keys)
        record.insert(key, value);
    return record;
}

// Sums what an account's transfers hold in reserve, across regions. Revocation leaves
// accounted_bytes alone, so a revoked transfer keeps using up quota until its cleanup state
// reaches 4.
std::int64_t DevService::Cloud::accounted_bytes_of(const QString &guid, std::int64_t) const
{
    std::int64_t total = 0;
    for (const Transfer &transfer : transfers) {
        // Storage stays reserved until its deletion is verified.
        if (transfer.owner == guid && transfer.cleanup_state != 4)
            total += transfer.accounted_bytes;
    }
    return total;
}

// Builds what an account may choose from, and create_route enforces the same result, so an
// override here changes both what is shown and what is accepted. An empty guid stands for an
// anonymous caller, who gets zero byte budgets and policies marked as not loaded.
QJsonObject DevService::Cloud::options_for(const QString &guid, std::int64_t now) const
{
    const bool authenticated = !guid.isEmpty();
    // Clamped at zero because the transfers may add up to more than the quota, for one thing
    // because those funded by dero_zaru are created without a quota check but are counted in the
    // sum.
    const std::int64_t available = authenticated
        ? std::max<std::int64_t>(0, settings.storage_quota_bytes - accounted_bytes_of(guid, now))
        : 0;
    const QJsonObject eligible { { QStringLiteral("eligible"), true } };
    QJsonObject defaults {
        { QStringLiteral("enabled"),
            QJsonObject { { QStringLiteral("dero_zaru"), true },
                { QStringLiteral("free_account"), true },
                { QStringLiteral("relay_subscription"), true } } },
        { QStringLiteral("preview"),
            QJsonObject {
                { QStringLiteral("authenticated"), authenticated },
                { QStringLiteral("funding"),
                    QJsonObject { { QStringLiteral("dero_zaru"), eligible },
                        { QStringLiteral("free_account"), eligible },
                        { QStringLiteral("relay_subscription"), eligible } } },
                { QStringLiteral("storage"),
                    QJsonObject { { QStringLiteral("free_account"),
                        QJsonObject { { QStringLiteral("policy_loaded"), authenticated },
                            { QStringLiteral("available_bytes"), cloud_text_of(available) } } } } },
                { QStringLiteral("relay"),
                    QJsonObject { { QStringLiteral("state"),
                                      settings.subscription_active ? QStringLiteral("active")
                                                                   : QStringLiteral("inactive") },
                        { QStringLiteral("policy_loaded"), authenticated },
                        { QStringLiteral("remaining_included_bytes"),
                            cloud_text_of(authenticated ? settings.subscription_included_bytes : 0) } } },
            } },
        { QStringLiteral("upload_processing_modes"),
            QJsonArray { QStringLiteral("confirmed_v1"), QStringLiteral("background_v1") } },
        { QStringLiteral("min_retention_seconds"), 86400 },
        { QStringLiteral("max_retention_seconds"), 2592000 },
        { QStringLiteral("default_expiry_seconds"), 604800 },
    };
    // An anonymous caller stops here; there is no account whose options could be laid over the
    // defaults.
    if (!authenticated)
        return defaults;
    return merged_object(defaults, options.value(guid));
}

// Looks for an injected fault before the request's route runs; an empty result lets the request go
// on normally. The data edge has its own rules and is split off first, because its requests are
// not resolved by cloud_route.
std::optional<DevFault> DevService::take_cloud_fault_locked(
    const QString &region, const DevRequest &request)
{
    if (cloud_data_edge_region(region))
        return take_cloud_edge_fault_locked(region, request);
    const auto route = cloud_route(request);
    // Segment holds are asked for ahead of the test for an empty rule list, since a hold has to
    // work when no fault rule is set.
    if (route && !route->name.isEmpty()) {
        if (auto held = take_cloud_segment_hold_locked(route->name, request))
            return held;
    }
    if (!route || route->name.isEmpty() || cloud_->faults.isEmpty())
        return std::nullopt;
    // Rules name a transfer by its id, but a bootstrap path carries the locator hash, so the hash
    // is translated below. If no transfer has it, the hash itself stays as the id and ends up in
    // the log.
    QString transfer_id = route->id.toLower();
    if (route->name == QLatin1String("bootstrap")) {
        for (const Cloud::Transfer &transfer : std::as_const(cloud_->transfers)) {
            if (transfer.locator_hash == route->id)
                transfer_id = transfer.id;
        }
    }
    // The first matching rule wins, and just that one is used up. An empty region or transfer id
    // in a rule matches whatever the request has, and regions compare without regard to case.
    for (auto it = cloud_->faults.begin(); it != cloud_->faults.end(); ++it) {
        if (it->route != route->name
            || (!it->region.isEmpty() && it->region.compare(region, Qt::CaseInsensitive) != 0)
            || (!it->transfer_id.isEmpty() && it->transfer_id != transfer_id)
            || !cloud_data_fault_matches(it->file_id, it->segment_index, request))
            continue;
        // The fault is copied out first because the erase below would leave the iterator pointing
        // at nothing.
        const DevFault fault = it->fault;
        // With times at 2 the first match leaves 1 and the second removes the rule. A value of
        // zero or less is not counted down, so such a rule stays in place.
        if (it->times > 0 && --it->times == 0)
            cloud_->faults.erase(it);
        // A fault with neither a status nor a drop does not replace the answer. Its request still
        // reaches dispatch_cloud, which writes the log line, so logging it here too would count it
        // twice.
        if (fault.status != 0 || fault.drop) {
            // The route is not run, so its log line is written here (status 0: no answer).
            cloud_->log.append({ route->name, region, QString::fromLatin1(request.method),
                transfer_id, fault.drop ? 0 : fault.status, carries_session_cookie(request),
                !request.header_values("Authorization").isEmpty(), sha256_hex(request.body) });
        }
        return fault;
    }
    return std::nullopt;
}
QString DevService::Cloud::Call::origin_of(const QString &code) const
{
    return service.base_url_locked(code).toString(QUrl::StripTrailingSlash);
}

// A workspace is accepted when it is the private one or when the product state holds an
// entitlement or a file pass for it. The options, create and list routes answer 403 for others.
bool DevService::Cloud::Call::workspace_known(const QString &workspace) const
{
    return workspace == kPrivateWorkspace || service.product_->entitlements.contains(workspace)
        || service.product_->file_passes.contains(workspace);
}

// Looks a transfer up and applies the checks its routes share, in an order that decides what a
// caller learns: existence and owner, then region, then revocation, then expiry. The result holds
// either a refusal or a pointer into the transfers map, which must not be used after an insertion
// into or removal from that map.
DevService::Cloud::Found DevService::Cloud::find(
    const Call &call, const QString &id, bool owner_only, bool allow_revoked, bool allow_expired)
{
    auto it = transfers.find(id);
    if (it == transfers.end() || (owner_only && it->owner != call.guid))
        return { nullptr, not_found() };
    // A transfer is served by its home region alone. A region listed in its moves answers 410,
    // which tells a client that the transfer went elsewhere, while an unrelated region answers as
    // if it did not exist.
    if (it->home != call.region) {
        if (it->moves.contains(call.region))
            return { nullptr, error_reply(410, QStringLiteral("cloud_transfer_moved")) };
        return { nullptr, not_found() };
    }
    if (it->revoked && !allow_revoked)
        return { nullptr, not_found() };
    // Expiry is tested on unrevoked transfers, so a route that accepts revoked ones is not turned
    // away because the transfer has also run out.
    if (!it->revoked && it->expired(call.now) && !allow_expired)
        return { nullptr, error_reply(410, QStringLiteral("cloud_transfer_expired")) };
    return { &*it, std::nullopt };
}

// The workspace serves as a permission check here and does not shape the answer. It defaults to
// the private workspace, and an anonymous caller skips the check because there is no account to
// hold it against.
DevReply DevService::Cloud::options_route(Call &call)
{
    const DevRequest &request = call.request;
    const QString &guid = call.guid;
    const std::int64_t now = call.now;
    const auto items = query_items(request.query);
    if (!items)
        return invalid_request();
    QString workspace = kPrivateWorkspace;
    for (const auto &[key, value] : *items) {
        if (key != QLatin1String("workspace_id"))
            return invalid_request(QStringLiteral("unexpected query item"));
        workspace = value;
    }
    if (!guid.isEmpty() && !call.workspace_known(workspace))
        return error_reply(403, QStringLiteral("workspace_forbidden"));
    return json_reply(200, options_for(guid, now));
}

// Validates in stages: keys, types, values, files, workspace, repeat of an earlier create, then
// policy and funding. Up to the point where the auth code is bound nothing stored has changed, so
// a refused create costs neither quota nor an attempt and can be sent again.
DevReply DevService::Cloud::create_route(Call &call)
{
    const DevRequest &request = call.request;
    const QString &guid = call.guid;
    const QString &region = call.region;
    const std::int64_t now = call.now;
    if (!request.query.isEmpty())
        return invalid_request(QStringLiteral("unexpected query"));
    const auto body = json_object_of(request);
    static const QStringList required = { QStringLiteral("funding"), QStringLiteral("workspace_id"),
        QStringLiteral("friendly_name"), QStringLiteral("password"),
        QStringLiteral("retention_seconds"), QStringLiteral("encrypted_descriptor"),
        QStringLiteral("version"), QStringLiteral("transport"),
        QStringLiteral("cloud_policy_accepted"), QStringLiteral("transfer_id"),
        QStringLiteral("locator_hash"), QStringLiteral("recipient_capability_hash"),
        QStringLiteral("frames_per_segment"), QStringLiteral("files") };
    static const QStringList optional = { QStringLiteral("upload_processing_mode"),
        QStringLiteral("fp_auth_code"), QStringLiteral("dero_zaru_reservation_id") };
    if (!body || !has_exactly(*body, required, optional))
        return invalid_request(QStringLiteral("keys"));
    const QJsonObject &b = *body;
    // Types are checked ahead of the reads below because toString() gives an empty string for a
    // value of another type, which would hide the mistake. Absent optional keys pass.
    for (const QString &key : { QStringLiteral("funding"), QStringLiteral("workspace_id"),
             QStringLiteral("friendly_name"), QStringLiteral("password"),
             QStringLiteral("transport"), QStringLiteral("transfer_id"),
             QStringLiteral("locator_hash"), QStringLiteral("recipient_capability_hash"),
             QStringLiteral("upload_processing_mode"), QStringLiteral("fp_auth_code"),
             QStringLiteral("dero_zaru_reservation_id") }) {
        if (b.contains(key) && !b.value(key).isString())
            return invalid_request(key);
    }
    const int funding = funding_code(b.value(QStringLiteral("funding")).toString());
    const QString workspace = b.value(QStringLiteral("workspace_id")).toString();
    const QString friendly_name = b.value(QStringLiteral("friendly_name")).toString();
    const QString transfer_id = b.value(QStringLiteral("transfer_id")).toString();
    // The path of a create has no id, so the log takes the one in the body. It is set before
    // validation, so a refused create is logged under whatever text was sent.
    call.logged_id = transfer_id;
    const QString locator_hash = b.value(QStringLiteral("locator_hash")).toString();
    const QString capability_hash = b.value(QStringLiteral("recipient_capability_hash")).toString();
    const auto retention = json_integer(b.value(QStringLiteral("retention_seconds")));
    const auto frames = json_integer(b.value(QStringLiteral("frames_per_segment")));
    const auto version = json_integer(b.value(QStringLiteral("version")));
    const bool has_code = b.contains(QStringLiteral("fp_auth_code"));
    // An absent optional compares unequal to 1, so a missing or fractional version fails here too.
    // The auth code and the reservation id must come together, and exactly when the funding code
    // is 1. The upload mode may be left out or be "background_v1"; naming "confirmed_v1" outright
    // is refused.
    if (funding == 0 || friendly_name.size() > kMaxFriendlyName
        || has_control_characters(friendly_name) || !retention || version != 1
        || b.value(QStringLiteral("transport")).toString() != QLatin1String("cloud_backed")
        || b.value(QStringLiteral("cloud_policy_accepted")) != QJsonValue(true)
        || !canonical_uuid(transfer_id) || !lower_hex(locator_hash, 64)
        || !lower_hex(capability_hash, 64) || !frames
        || !QList<std::int64_t> { 1, 4, 8, 16, 32 }.contains(*frames)
        || !canonical_base64url(
            b.value(QStringLiteral("encrypted_descriptor")), kDocumentMinBytes, kDocumentMaxBytes)
        || (b.contains(QStringLiteral("upload_processing_mode"))
            && b.value(QStringLiteral("upload_processing_mode")).toString()
                != QLatin1String("background_v1"))
        || has_code != b.contains(QStringLiteral("dero_zaru_reservation_id"))
        || has_code != (funding == 1)
        || (has_code
            && (b.value(QStringLiteral("fp_auth_code")).toString().isEmpty()
                || b.value(QStringLiteral("dero_zaru_reservation_id")).toString().isEmpty())))
        return invalid_request(QStringLiteral("values"));
    // An empty list is accepted, as are exactly kMaxFiles entries.
    const QJsonValue files_value = b.value(QStringLiteral("files"));
    if (!files_value.isArray() || files_value.toArray().size() > kMaxFiles)
        return invalid_request(QStringLiteral("files"));
    QList<File> files;
    QSet<QString> file_ids;
    std::int64_t logical_total = 0;
    std::int64_t cipher_total = 0;
    for (const QJsonValue &entry : files_value.toArray()) {
        const QJsonObject file = entry.toObject();
        const QString file_id = file.value(QStringLiteral("file_id")).toString();
        const QJsonValue bytes_value = file.value(QStringLiteral("logical_bytes"));
        // Sizes travel as decimal text, not as JSON numbers. A number here gives an empty string
        // and no value, and the isString() test below refuses it as well; "0" is a valid size.
        const auto bytes = canonical_decimal(bytes_value.toString());
        if (!entry.isObject()
            || !has_exactly(file, { QStringLiteral("file_id"), QStringLiteral("logical_bytes") })
            || !canonical_uuid(file_id) || file_ids.contains(file_id) || !bytes_value.isString()
            || !bytes || *bytes > kMaxFileBytes)
            return invalid_request(QStringLiteral("file"));
        file_ids.insert(file_id);
        File stored;
        stored.file_id = file_id;
        stored.logical_bytes = *bytes;
        stored.segment_count = segment_count_of(*bytes, static_cast<int>(*frames));
        stored.cipher_bytes = cipher_bytes_of(*bytes);
        // Two totals are kept because the limits measure different things: the free cap and the
        // auth code's pass limit are held against logical bytes, the storage quota against cipher
        // bytes.
        logical_total += *bytes;
        cipher_total += stored.cipher_bytes;
        files.append(stored);
    }
    if (!call.workspace_known(workspace))
        return error_reply(403, QStringLiteral("workspace_forbidden"));

    // The same id again: the identical create is answered as the first.
    if (const auto existing = transfers.constFind(transfer_id); existing != transfers.constEnd()) {
        // The hash covers the parsed object written out again, so spacing and key order do not
        // make a repeat differ. The stored answer brings back the first times, and because this
        // comes before the quota and funding checks, a retry is not refused for what its own first
        // attempt used up.
        if (existing->owner == guid && existing->create_body_sha256 == sha256_hex(json_bytes(b))
            && !existing->revoked && existing->home == region)
            return json_reply(201, existing->create_answer);
        return error_reply(409, QStringLiteral("cloud_transfer_exists"));
    }
    // A locator hash must stay unique across accounts and revoked transfers alike, because
    // bootstrap_route has nothing else to tell transfers apart by.
    for (const Transfer &other : std::as_const(transfers)) {
        if (other.locator_hash == locator_hash)
            return error_reply(409, QStringLiteral("cloud_locator_conflict"));
    }
    const QJsonObject options = options_for(guid, now);
    if (!offered(options, funding_name(funding)))
        return error_reply(403, QStringLiteral("cloud_transfers_unavailable"));
    // Both bounds are inclusive and come from the account's merged options; the numbers here apply
    // when those options hold no usable value.
    if (*retention < option_seconds(options, QStringLiteral("min_retention_seconds"), 86400)
        || *retention > option_seconds(options, QStringLiteral("max_retention_seconds"), 2592000))
        return invalid_request(QStringLiteral("retention_seconds"));
    const bool background = b.contains(QStringLiteral("upload_processing_mode"));
    if (background
        && !options.value(QStringLiteral("upload_processing_modes"))
                .toArray()
                .contains(QStringLiteral("background_v1")))
        return error_reply(409, QStringLiteral("cloud_upload_mode_unavailable"));

    // Both stay empty unless the funding code is 1. A non-null pointer is what later says that an
    // auth code has to be bound.
    Relay::AuthCode *code = nullptr;
    QString pass_key;
    if (funding == 2 && logical_total > settings.free_cap_bytes)
        return error_reply(403, QStringLiteral("cloud_transfer_limit"));
    if (funding == 3 && !settings.subscription_active)
        return error_reply(403, QStringLiteral("cloud_transfer_limit"));
    // The reservation is made in cipher bytes, so frame overhead counts against the quota. Funding
    // by dero_zaru skips this test, though its transfers still add to the sum that other creates
    // are held against.
    if (funding != 1 && accounted_bytes_of(guid, now) + cipher_total > settings.storage_quota_bytes)
        return error_reply(409, QStringLiteral("cloud_storage_limit"));
    if (funding == 1) {
        auto held = call.service.relay_->auth_codes.find(
            b.value(QStringLiteral("fp_auth_code")).toString());
        const QString reservation = b.value(QStringLiteral("dero_zaru_reservation_id")).toString();
        // The code must belong to this account and workspace, match its reservation, be neither
        // released nor bound to a transfer, still be under lease and cover the logical bytes.
        // These cases share one answer, so the caller is not told which one failed.
        if (held == call.service.relay_->auth_codes.end() || held->owner != guid
            || held->scope != scope_of(workspace) || held->reservation_id != reservation
            || held->released || !held->transfer_id.isEmpty()
            || call.service.product_clock() >= held->lease_expires_at // the relay's own clock
            || held->pass_limit < logical_total)
            return error_reply(409, QStringLiteral("cloud_dero_zaru_unavailable"));
        // Points into the relay's map; nothing between here and the binding below adds to or
        // removes from that map, so the pointer stays valid.
        code = &*held;
        pass_key = QStringLiteral("%1|%2|%3").arg(guid, held->scope, held->dero_zaru_id);
        // Attempts are counted per account, scope and dero_zaru id. With a limit of 2 the first
        // two creates find 0 and 1 and pass, and the third finds 2 and is refused.
        if (dero_zaru_attempts.value(pass_key) >= settings.dero_zaru_attempt_limit)
            return error_reply(409, QStringLiteral("cloud_dero_zaru_attempt_limit"));
    }

    Transfer transfer;
    transfer.id = transfer_id;
    transfer.owner = guid;
    transfer.workspace_id = workspace;
    transfer.friendly_name = friendly_name;
    const QString password = b.value(QStringLiteral("password")).toString();
    // An empty password leaves salt and hash empty, and an empty hash is how the other methods
    // recognise a transfer without a password.
    if (!password.isEmpty()) {
        transfer.password_salt = random_bytes(16);
        transfer.password_hash = password_digest(transfer.password_salt, password);
    }
    transfer.funding = funding;
    transfer.upload_processing_mode
        = background ? QStringLiteral("background_v1") : QStringLiteral("confirmed_v1");
    transfer.encrypted_descriptor = b.value(QStringLiteral("encrypted_descriptor")).toString();
    transfer.locator_hash = locator_hash;
    transfer.recipient_capability_hash = capability_hash;
    transfer.frames_per_segment = static_cast<int>(*frames);
    transfer.files = files;
    transfer.logical_bytes = logical_total;
    // The whole size is reserved at creation, before any segment arrives, so parallel uploads
    // cannot together run past the quota.
    transfer.accounted_bytes = cipher_total;
    transfer.created_at = now;
    transfer.expires_at = now + *retention;
    transfer.home = region;
    transfer.storage_prefix = QStringLiteral("cloud/%1/%2/").arg(guid, transfer_id);
    // Kept so that a repeat of this create can be recognised; it must be computed in the same way
    // as in the comparison above.
    transfer.create_body_sha256 = sha256_hex(json_bytes(b));
    // Binding the code and counting the attempt wait until no refusal can follow. Revoking an
    // unfinished transfer undoes the binding but not the count.
    if (code) {
        code->transfer_id = transfer_id;
        transfer.auth_code = b.value(QStringLiteral("fp_auth_code")).toString();
        transfer.dero_zaru_id = code->dero_zaru_id;
        dero_zaru_attempts[pass_key] += 1;
    }
    // Indexed by the funding code minus one: code 2 gives "free". These names differ from those of
    // funding_name, so the two sets cannot be swapped.
    static const QStringList admission_modes = { QStringLiteral("dero_zaru"),
        QStringLiteral("free"), QStringLiteral("subscription_included") };
    // The answer is stored with the transfer, so an identical create gets these values even if
    // settings change in between. Its generation of 1 is the number seal_route expects back.
    transfer.create_answer = {
        { QStringLiteral("transfer_id"), transfer_id },
        { QStringLiteral("generation"), 1 },
        { QStringLiteral("upload_processing_mode"), transfer.upload_processing_mode },
        { QStringLiteral("edge_origin"), call.service.cloud_->edge_origins.value(region).toString(QUrl::StripTrailingSlash) },
        { QStringLiteral("max_concurrent_relay_streams"), settings.max_concurrent_relay_streams },
        { QStringLiteral("relay_admission_mode"),
            settings.relay_admission_mode.isEmpty() ? admission_modes.at(funding - 1)
                                                    : settings.relay_admission_mode },
        { QStringLiteral("created_at"), static_cast<qint64>(transfer.created_at) },
        { QStringLiteral("expires_at"), static_cast<qint64>(transfer.expires_at) },
    };
    const QJsonObject created = transfer.create_answer;
    transfers.insert(transfer_id, transfer);
    return json_reply(201, created);
}

// Filters the account's transfers homed in this region, sorts them afresh and cuts out one page.
// Revoked and expired transfers stay in the list, where their states tell them apart.
DevReply DevService::Cloud::list_route(Call &call)
{
    const DevRequest &request = call.request;
    const QString &guid = call.guid;
    const QString &region = call.region;
    const std::int64_t now = call.now;
    const auto items = query_items(request.query);
    if (!items)
        return invalid_request();
    static const QStringList sorts = { QStringLiteral("recent"), QStringLiteral("expiry"),
        QStringLiteral("size"), QStringLiteral("name"), QStringLiteral("name_desc") };
    qsizetype limit = 25;
    QString sort = QStringLiteral("recent");
    QString cursor;
    int funding = 0;
    int cleanup = 0;
    std::optional<QString> workspace;
    for (const auto &[key, value] : *items) {
        if (key == QLatin1String("limit")) {
            const auto number = canonical_decimal(value);
            if (!number || *number < 1 || *number > 100)
                return invalid_request(QStringLiteral("limit"));
            limit = static_cast<qsizetype>(*number);
        } else if (key == QLatin1String("sort")) {
            if (!sorts.contains(value))
                return invalid_request(QStringLiteral("sort"));
            sort = value;
        } else if (key == QLatin1String("funding")) {
            // The length test keeps to one spelling: "2" passes, while "02" and "+2" become 0 and
            // are refused. Zero also stands for no filter, so it must not be accepted as a value.
            funding = value.size() == 1 ? value.toInt() : 0;
            if (funding < 1 || funding > 3)
                return invalid_request(QStringLiteral("funding"));
        } else if (key == QLatin1String("cleanup_state")) {
            cleanup = value.size() == 1 ? value.toInt() : 0;
            if (cleanup < 1 || cleanup > 5)
                return invalid_request(QStringLiteral("cleanup_state"));
        } else if (key == QLatin1String("workspace_id")) {
            workspace = value;
        } else if (key == QLatin1String("cursor")) {
            cursor = value;
        } else {
            return invalid_request(QStringLiteral("unexpected query item"));
        }
    }
    if (workspace && !call.workspace_known(*workspace))
        return error_reply(403, QStringLiteral("workspace_forbidden"));
    // A cursor continues the query that issued it, for the account it was issued to.
    const QString fingerprint = QStringLiteral("%1|%2|%3|%4")
                                    .arg(sort)
                                    .arg(funding)
                                    .arg(cleanup)
                                    .arg(workspace.value_or(QStringLiteral("*")));
    qsizetype offset = 0;
    // An explicit "cursor=" is looked up like other cursors instead of quietly starting over at
    // the first page; the test on the items is what tells it from an absent one.
    if (!cursor.isEmpty() || items->contains({ QStringLiteral("cursor"), QString() })) {
        const auto issued = cursors.constFind(cursor);
        // The fingerprint of a plain list is "recent|0|0|*", so a cursor taken under one sort or
        // filter fails under another. The limit is not part of it and may change between pages.
        // The cursor is not used up, so a page can be asked for again.
        if (issued == cursors.constEnd() || issued->owner != guid || issued->query != fingerprint)
            return invalid_request(QStringLiteral("cursor"));
        offset = issued->offset;
    }
    // Holds pointers into the map to avoid copying whole transfers for the sort. They stay valid
    // because nothing here changes the map before the page is built.
    QList<const Transfer *> chosen;
    for (const Transfer &transfer : std::as_const(transfers)) {
        if (transfer.owner != guid || transfer.home != region
            || (funding && transfer.funding != funding)
            || (cleanup && transfer.cleanup_state != cleanup)
            || (workspace && transfer.workspace_id != *workspace))
            continue;
        chosen.append(&transfer);
    }
    // The window's own order, so a page and its local re-sort agree: a name falls back
    // to the id, and a transfer without an end comes after every other.
    const auto name_key = [](const Transfer *t) {
        // Compares lower-cased UTF-8 bytes, which orders names by code point and not by the rules
        // of a language.
        return (t->friendly_name.isEmpty() ? t->id : t->friendly_name).toLower().toUtf8();
    };
    std::sort(
        chosen.begin(), chosen.end(), [&sort, &name_key](const Transfer *a, const Transfer *b) {
            // Every branch must end in a tie-break on the id. Without it equal transfers could
            // change places between two requests, and a page boundary could then repeat one or
            // skip one.
            if (sort == QLatin1String("expiry")) {
                const bool a_set = a->expires_at > 0;
                const bool b_set = b->expires_at > 0;
                // When just one of the two has an end, that one comes first; otherwise the zero of
                // an endless transfer would sort ahead of real times.
                if (a_set != b_set)
                    return a_set;
                if (a->expires_at != b->expires_at)
                    return a->expires_at < b->expires_at;
            } else if (sort == QLatin1String("size")) {
                if (a->accounted_bytes != b->accounted_bytes)
                    return a->accounted_bytes > b->accounted_bytes;
            } else if (sort.startsWith(QLatin1String("name"))) {
                const QByteArray ka = name_key(a);
                const QByteArray kb = name_key(b);
                if (ka != kb)
                    return sort == QLatin1String("name") ? ka < kb : ka > kb;
                // Equal names go by descending id in both name orders, whereas the other sorts
                // fall through to the ascending id below.
                return a->id > b->id;
            } else if (a->created_at != b->created_at) {
                return a->created_at > b->created_at;
            }
            return a->id < b->id;
        });
    QJsonArray page;
    for (qsizetype i = offset; i < chosen.size() && i < offset + limit; ++i)
        page.append(record(*chosen.at(i), now));
    QJsonValue next = QJsonValue::Null;
    // With 60 matches and a limit of 25 the pages start at 0, 25 and 50. The last holds 10 and
    // gets a null cursor, since 50 + 25 is not below 60.
    if (offset + limit < chosen.size()) {
        const QString token = random_token(18);
        // Stores an offset into the sorted list, not a snapshot of it; the next request filters
        // and sorts again before it applies the offset.
        cursors.insert(token, { guid, fingerprint, offset + limit });
        next = token;
    }
    return json_reply(
        200, { { QStringLiteral("items"), page }, { QStringLiteral("cursor"), next } });
}

// Lets a recipient who knows just the locator hash find the transfer. It searches the map directly
// instead of using find(), because it has to answer in regions other than the home and to report
// revoked and expired transfers as a status, not as an error.
DevReply DevService::Cloud::bootstrap_route(Call &call, const QString &id)
{
    const DevRequest &request = call.request;
    const QString &region = call.region;
    const std::int64_t now = call.now;
    if (!request.query.isEmpty())
        return invalid_request(QStringLiteral("unexpected query"));
    if (!lower_hex(id, 64))
        return invalid_request(QStringLiteral("locator hash"));
    const Transfer *transfer = nullptr;
    for (const Transfer &candidate : std::as_const(transfers)) {
        if (candidate.locator_hash == id)
            transfer = &candidate;
    }
    if (!transfer)
        return not_found();
    // Replaces the locator hash from the path, so the log names the transfer by its id as the
    // other routes do.
    call.logged_id = transfer->id;
    // Revoked (3) outranks expired (2), and 1 means that neither applies.
    const int status = transfer->revoked ? 3 : transfer->expired(now) ? 2 : 1;
    // An empty api_origin tells the client that it already asks the home region; otherwise it
    // holds the origin to go to. The edge origin is that of the home region in both cases.
    return json_reply(200,
        { { QStringLiteral("transfer_id"), transfer->id },
            { QStringLiteral("api_origin"),
                transfer->home == region ? QString() : call.origin_of(transfer->home) },
            { QStringLiteral("edge_origin"),
                call.service.cloud_->edge_origins.value(transfer->home).toString(QUrl::StripTrailingSlash) },
            { QStringLiteral("status"), status },
            { QStringLiteral("password_required"), !transfer->password_hash.isEmpty() } });
}

// Serves the owner's get, revoke, name and expiry routes, which share the lookup and the optional
// workspace check. Apart from get they refuse a revoked transfer, so a second revoke answers 404.
DevReply DevService::Cloud::management_route(Call &call, const QString &name, const QString &id)
{
    const DevRequest &request = call.request;
    const QString &guid = call.guid;
    const std::int64_t now = call.now;
    std::optional<QString> workspace;
    if (auto refused = workspace_query(request, &workspace))
        return *refused;
    const bool reading = name == QLatin1String("get");
    // The last flag lets an expired transfer through for get, revoke and expiry. The expiry route
    // then gives its own 409 below, while name gets the general 410.
    Found found = find(call, id, true, reading, name != QLatin1String("name"));
    if (found.refusal)
        return *found.refusal;
    Transfer &transfer = *found.transfer;
    // Naming the wrong workspace looks the same as naming a transfer that does not exist.
    if (workspace && *workspace != transfer.workspace_id)
        return not_found();
    if (reading)
        return record_reply(now, 200, transfer, settings.get_answers_top_level);
    if (name == QLatin1String("revoke")) {
        transfer.revoked = true;
        // Remembers which side of the seal the revocation fell on, because upload_state reports 5
        // for a transfer revoked before it and keeps the finished state after it.
        transfer.revoked_before_seal = !transfer.sealed();
        // The retained bytes drop at once, but accounted_bytes is left as it is: the quota stays
        // reserved until the cleanup state says that the storage is gone.
        transfer.retained_cipher_bytes = 0;
        for (File &file : transfer.files)
            file.segments.clear();
        // Ends the sessions along with the transfer, so none of them is still counted or treated
        // as live.
        for (ReceiveSession &session : transfer.sessions)
            session.released = true;
        // A bound code that was not used up is free again; its attempt still counts.
        if (!transfer.auth_code.isEmpty() && !transfer.complete) {
            auto code = call.service.relay_->auth_codes.find(transfer.auth_code);
            // The code is freed only if it still names this transfer, so a binding to another one
            // is left alone.
            if (code != call.service.relay_->auth_codes.end() && code->transfer_id == transfer.id)
                code->transfer_id.clear();
        }
        if (settings.revoke_answers_record)
            return record_reply(now, 200, transfer, false);
        DevReply reply;
        reply.status = 204;
        return reply;
    }
    // Get and revoke have returned by now, so from here on a JSON body is required.
    const auto body = json_object_of(request);
    if (name == QLatin1String("name")) {
        if (!body || !has_exactly(*body, { QStringLiteral("friendly_name") })
            || !body->value(QStringLiteral("friendly_name")).isString())
            return invalid_request();
        // Trimming comes first, so outer spaces do not count towards the limit and a name of
        // spaces alone is refused as empty. create_route, by contrast, stores the name as given
        // and accepts an empty one.
        const QString text = body->value(QStringLiteral("friendly_name")).toString().trimmed();
        if (text.isEmpty() || text.size() > kMaxFriendlyName || has_control_characters(text))
            return error_reply(400, QStringLiteral("invalid_friendly_name"));
        transfer.friendly_name = text;
        return record_reply(now, 200, transfer, false);
    }
    if (!body || !has_exactly(*body, { QStringLiteral("expires_at") }))
        return invalid_request();
    const auto expires_at = json_integer(body->value(QStringLiteral("expires_at")));
    if (!expires_at)
        return invalid_request();
    if (transfer.expired(now))
        return error_reply(409, QStringLiteral("cloud_transfer_expired"));
    if (transfer.funding != 3)
        return error_reply(409, QStringLiteral("cloud_expiry_not_extendable"));
    // The latest end is measured from creation and not from now, so repeated extensions cannot add
    // up. With the default maximum, a transfer created at 1000 can last until 2593000 at most.
    const std::int64_t most = transfer.created_at
        + option_seconds(options_for(guid, now), QStringLiteral("max_retention_seconds"), 2592000);
    // Sending the current end again is accepted and changes nothing; an earlier one is refused, so
    // this route cannot shorten a transfer.
    if (*expires_at <= now || *expires_at < transfer.expires_at || *expires_at > most)
        return error_reply(400, QStringLiteral("invalid_expiry"));
    transfer.expires_at = *expires_at;
    return record_reply(now, 200, transfer, false);
}

// Stores the final manifest and closes the upload. A confirmed transfer completes here, while a
// background one is handed off and completes later. The seal body doubles as the mark of being
// sealed and as the source of what final_inventory and saved compare with or send.
DevReply DevService::Cloud::seal_route(Call &call, const QString &id)
{
    const DevRequest &request = call.request;
    const std::int64_t now = call.now;
    Found found = find(call, id, true, false, false);
    if (found.refusal)
        return *found.refusal;
    Transfer &transfer = *found.transfer;
    const auto body = json_object_of(request);
    if (!body
        || !has_exactly(*body,
            { QStringLiteral("generation"), QStringLiteral("encrypted_final_manifest"),
                QStringLiteral("final_commitment_hash") }))
        return invalid_request(QStringLiteral("keys"));
    const auto manifest
        = canonical_base64url(body->value(QStringLiteral("encrypted_final_manifest")),
            kDocumentMinBytes, kDocumentMaxBytes);
    const QJsonValue hash = body->value(QStringLiteral("final_commitment_hash"));
    if (json_integer(body->value(QStringLiteral("generation"))) != 1 || !manifest
        || !hash.isString() || !lower_hex(hash.toString(), 64))
        return invalid_request(QStringLiteral("values"));
    // The commitment is the SHA-256 of the decoded manifest, so a manifest damaged on its way is
    // refused before it can become the sealed one.
    if (sha256_hex(*manifest) != hash.toString())
        return error_reply(400, QStringLiteral("cloud_final_commitment_mismatch"));
    const QJsonObject sealed_answer { { QStringLiteral("transfer_id"), transfer.id },
        { QStringLiteral("status"), QStringLiteral("sealed") } };
    // Checked ahead of the segment states so that a retried seal gets the same answer whatever has
    // happened since. The bodies are compared as parsed objects, so key order is irrelevant, but a
    // different manifest is a conflict.
    if (transfer.sealed()) {
        if (*transfer.seal_body == *body)
            return json_reply(200, sealed_answer);
        return error_reply(409, QStringLiteral("cloud_transfer_already_sealed"));
    }
    if (transfer.background()) {
        // The background seal is the hand-off: the transfer completes once processing commits
        // every segment.
        if (auto refused = cloud_background_seal_refusal(transfer.handoff_refused,
                [&transfer](const std::function<void(const QString &)> &each) {
                    for (const File &file : std::as_const(transfer.files)) {
                        // Walks the expected number of segments and not the stored entries, so a
                        // segment that has not arrived is also reported, with the state of a
                        // default entry.
                        for (std::int64_t index = 0; index < file.segment_count; ++index)
                            each(file.segments.value(index).state);
                    }
                }))
            return *refused;
        // The transfer counts as sealed from here, but complete stays unset, so final_inventory
        // goes on answering 409 until processing has finished.
        transfer.seal_body = *body;
        transfer.handoff_accepted = true;
        return json_reply(200, sealed_answer);
    }
    if (!transfer.every_segment_committed())
        return error_reply(409, QStringLiteral("cloud_transfer_incomplete"));
    transfer.seal_body = *body;
    // Everything is committed, so the transfer completes at its seal in either mode; the
    // code it was funded by is used up. Sealing staged, uncommitted segments is the data
    // side's background hand-off.
    transfer.complete = true;
    transfer.upload_completed_at = now;
    // A released code cannot fund another create. Together with the complete flag, which stops a
    // revocation from unbinding it, this makes the use final.
    if (!transfer.auth_code.isEmpty()) {
        auto code = call.service.relay_->auth_codes.find(transfer.auth_code);
        if (code != call.service.relay_->auth_codes.end())
            code->released = true;
    }
    return json_reply(200, sealed_answer);
}

// Handles the five recipient routes in order of the proof they need. final_inventory and saved
// rest on the bearer token alone; descriptor and receive need the locator, capability and
// password; release needs both.
DevReply DevService::Cloud::recipient_route(Call &call, const QString &name, const QString &id)
{
    const DevRequest &request = call.request;
    const QString &region = call.region;
    const std::int64_t now = call.now;
    const bool releasing = name == QLatin1String("release");
    // Release accepts revoked and expired transfers, so a client that is tidying up gets a 200
    // with "unavailable" instead of an error.
    Found found = find(call, id, false, releasing, releasing);
    if (found.refusal)
        return *found.refusal;
    Transfer &transfer = *found.transfer;
    const QString bearer = bearer_token(request);
    // Sessions are keyed by the SHA-256 of the token's text, so the token itself is not kept. The
    // receive branch must hash the same text, or its sessions would not be found here.
    const QString token_hash = bearer.isEmpty() ? QString() : sha256_hex(bearer.toLatin1());
    // Finds a session that can be used now and in this region. One opened in another region does
    // not count until receive has been asked here with the same token, which rebinds it.
    const auto live_here = [&](const QString &hash) -> ReceiveSession * {
        auto session = transfer.sessions.find(hash);
        if (hash.isEmpty() || session == transfer.sessions.end() || session->released
            || now >= session->expires_at || session->region != region)
            return nullptr;
        return &*session;
    };
    if (credentials_of(name) == Credentials::bearer && bearer.isEmpty())
        return error_reply(401, QStringLiteral("cloud_receive_session_invalid"));

    if (name == QLatin1String("final_inventory")) {
        if (!live_here(token_hash))
            return error_reply(401, QStringLiteral("cloud_receive_session_invalid"));
        // A background transfer is final only once its processing completed.
        if (!transfer.sealed() || !transfer.complete)
            return error_reply(409, QStringLiteral("cloud_transfer_not_sealed"));
        return json_reply(200,
            { { QStringLiteral("transfer_id"), transfer.id },
                { QStringLiteral("encrypted_final_manifest"),
                    transfer.seal_body->value(QStringLiteral("encrypted_final_manifest")) },
                { QStringLiteral("final_commitment_hash"),
                    transfer.seal_body->value(QStringLiteral("final_commitment_hash")) } });
    }

    const auto body = json_object_of(request);
    if (name == QLatin1String("saved")) {
        auto session = transfer.sessions.find(token_hash);
        // An unknown session, or one held in another region, answers 409, while a known one that
        // was released or has expired gets the 401 below, so a client can tell the two apart.
        if (session == transfer.sessions.end() || session->region != region)
            return error_reply(409, QStringLiteral("cloud_receive_session_unknown"));
        if (!live_here(token_hash))
            return error_reply(401, QStringLiteral("cloud_receive_session_invalid"));
        if (!body
            || !has_exactly(*body,
                { QStringLiteral("final_commitment_hash"), QStringLiteral("verified"),
                    QStringLiteral("saved") })
            || !body->value(QStringLiteral("final_commitment_hash")).isString()
            || !lower_hex(body->value(QStringLiteral("final_commitment_hash")).toString(), 64)
            || body->value(QStringLiteral("verified")) != QJsonValue(true)
            || body->value(QStringLiteral("saved")) != QJsonValue(true))
            return invalid_request();
        if (!transfer.sealed())
            return error_reply(409, QStringLiteral("cloud_transfer_not_sealed"));
        // The recipient must name the commitment that was sealed, which ties the report to that
        // manifest and not to an earlier state.
        if (body->value(QStringLiteral("final_commitment_hash"))
            != transfer.seal_body->value(QStringLiteral("final_commitment_hash")))
            return error_reply(409, QStringLiteral("cloud_final_commitment_mismatch"));
        // The mark outlasts the session: delivery_state reports 4 from it even after a release,
        // and a later release answers "completed" because of it.
        session->saved = true;
        return json_reply(200,
            { { QStringLiteral("transfer_id"), transfer.id },
                { QStringLiteral("delivery_state"), QStringLiteral("saved") } });
    }

    // has_exactly refuses extra keys, so receive needs a list of its own that includes the session
    // token.
    static const QStringList proof = { QStringLiteral("locator_hash"),
        QStringLiteral("recipient_capability"), QStringLiteral("password") };
    const bool receiving = name == QLatin1String("receive");
    if (!body
        || !has_exactly(
            *body, receiving ? proof + QStringList { QStringLiteral("session_token") } : proof))
        return invalid_request(QStringLiteral("keys"));
    if (auto refused = recipient_refusal(transfer, *body))
        return *refused;

    if (name == QLatin1String("descriptor"))
        return json_reply(200,
            { { QStringLiteral("transfer_id"), transfer.id },
                { QStringLiteral("encrypted_manifest"), transfer.encrypted_descriptor },
                { QStringLiteral("max_concurrent_relay_streams"),
                    settings.max_concurrent_relay_streams } });

    if (releasing) {
        const QString unavailable = QStringLiteral("unavailable");
        ReceiveSession *session = live_here(token_hash);
        QString status = unavailable;
        // find() let ended transfers through for this route, so they are ruled out here. A second
        // release finds no live session and also answers "unavailable".
        if (!transfer.revoked && !transfer.expired(now) && session) {
            session->released = true;
            status = session->saved ? QStringLiteral("completed") : QStringLiteral("released");
        }
        return json_reply(200, { { QStringLiteral("status"), status } });
    }

    // receive
    const QJsonValue token_value = body->value(QStringLiteral("session_token"));
    // The client picks the token, which must be 32 bytes in canonical base64url, so one token has
    // one spelling and hence one hash.
    if (!canonical_base64url(token_value, 32, 32))
        return invalid_request(QStringLiteral("session_token"));
    const QString hash = sha256_hex(token_value.toString().toLatin1());
    // token_owners spans the transfers, which the sessions of a single transfer cannot do: a token
    // already used for one is refused for another.
    const QString owner_id = token_owners.value(hash);
    if (!owner_id.isEmpty() && owner_id != transfer.id)
        return error_reply(409, QStringLiteral("cloud_receive_session_conflict"));
    if (auto session = transfer.sessions.find(hash); session != transfer.sessions.end()) {
        // A token that has ended cannot be revived; the client has to choose a new one. For a live
        // token the region changes but the end does not, so asking again does not prolong the
        // session.
        if (session->released || now >= session->expires_at)
            return error_reply(409, QStringLiteral("cloud_receive_session_released"));
        // The same token renews the session where it is asked, as after a move.
        session->region = region;
        return json_reply(200,
            { { QStringLiteral("transfer_id"), transfer.id },
                { QStringLiteral("session_token"), token_value },
                { QStringLiteral("expires_at"), static_cast<qint64>(session->expires_at) } });
    }
    int live = 0;
    for (const ReceiveSession &session : std::as_const(transfer.sessions))
        live += !session.released && now < session.expires_at ? 1 : 0;
    // Released and expired sessions free their places. Renewing a live session returned above and
    // so is not held to the limit.
    if (live >= settings.receive_session_limit)
        return error_reply(429, QStringLiteral("cloud_receive_session_limit"));
    ReceiveSession session;
    session.token_hash = hash;
    session.region = region;
    // A session cannot outlast its transfer: at 1000, with a lifetime of 600 and a transfer ending
    // at 1300, it ends at 1300.
    session.expires_at = std::min(now + settings.receive_session_lifetime, transfer.expires_at);
    transfer.sessions.insert(hash, session);
    // Both maps must be filled together, since without this entry the same token could open a
    // session on a second transfer.
    token_owners.insert(hash, transfer.id);
    return json_reply(200,
        { { QStringLiteral("transfer_id"), transfer.id },
            { QStringLiteral("session_token"), token_value },
            { QStringLiteral("expires_at"), static_cast<qint64>(session.expires_at) } });
}

// Runs one request through the checks the routes have in common and then through its handler. An
// empty result means that the path is not a cloud path; otherwise there is a reply, and exactly
// one log line for it.
std::optional<DevReply> DevService::dispatch_cloud(
    const QString &region, const DevRequest &request, const QString &guid)
{
    const auto route = cloud_route(request);
    if (!route)
        return std::nullopt;
    Cloud &c = *cloud_;
    // The time is read once, so the checks within a request agree on what has expired. The offset
    // moves the cloud clock alone; the auth code lease in create_route goes by the product clock
    // without it.
    Cloud::Call call { *this, region, request, guid, product_clock() + c.clock_offset,
        route->id.toLower() };
    // A lambda, so that the early returns below all come back to the one place that writes the
    // log.
    const auto answer = [&]() -> DevReply {
        if (route->name.isEmpty())
            return error_reply(404, QStringLiteral("not_found"));
        if (request.method != route->method)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        const Credentials credentials = credentials_of(route->name);
        // Each kind of route takes one kind of credential; a second one is a leak.
        if (credentials == Credentials::cookie && !request.header_values("Authorization").isEmpty())
            return error_reply(400, QStringLiteral("unexpected_credentials"));
        if (credentials != Credentials::cookie && carries_session_cookie(request))
            return error_reply(400, QStringLiteral("unexpected_credentials"));
        const bool has_cookie = carries_session_cookie(request);
        // Options may be asked without an account, but a session cookie that led to no account
        // means the session has run out, and that is reported instead of being served as
        // anonymous.
        if (credentials == Credentials::cookie && guid.isEmpty()
            && (route->name != QLatin1String("options") || has_cookie))
            return error_reply(401, QStringLiteral("session_expired"));
        if (request.method == "POST" && media_type(request) != QLatin1String("application/json"))
            return error_reply(415, QStringLiteral("unsupported_media_type"));
        if (request.method != "POST" && !request.body.isEmpty())
            return invalid_request(QStringLiteral("unexpected body"));

        const QString &name = route->name;
        QString id = route->id;
        // Must run before the id checks, since this id is a locator hash of 64 hex digits and
        // would fail as a UUID.
        if (name == QLatin1String("bootstrap"))
            return c.bootstrap_route(call, id);
        if (!id.isEmpty()) {
            // any_case_uuid gives an empty string for a malformed id, which the canonical test
            // below then refuses. Create, list and options have no id and skip this block.
            if (is_management_route(name))
                id = any_case_uuid(id);
            if (!canonical_uuid(id))
                return invalid_request(QStringLiteral("transfer id"));
        }
        // Data routes leave here with the request untouched, ahead of the query test below, so
        // what their query may hold is not decided in this function.
        if (cloud_data_route_names().contains(name))
            return answer_cloud_data(region, request, guid, name, call.now);
        if (name == QLatin1String("options"))
            return c.options_route(call);
        if (name == QLatin1String("create"))
            return c.create_route(call);
        if (name == QLatin1String("list"))
            return c.list_route(call);
        if (is_management_route(name))
            return c.management_route(call, name, id);
        if (!request.query.isEmpty())
            return invalid_request(QStringLiteral("unexpected query"));
        if (name == QLatin1String("seal"))
            return c.seal_route(call, id);
        // Whatever is left must be one of the five recipient routes; a new route name without a
        // branch above would end up there too.
        return c.recipient_route(call, name, id);
    };

    const DevReply reply = answer();
    // Written after the handler has run, because create and bootstrap set the logged id while they
    // work. The body goes in as a hash, which keeps passwords and capabilities out of the log but
    // still shows whether two requests were identical.
    c.log.append({ route->name, region, QString::fromLatin1(request.method), call.logged_id,
        reply.status, carries_session_cookie(request),
        !request.header_values("Authorization").isEmpty(), sha256_hex(request.body) });
    return reply;
}

} // namespace vorlen::devservice
