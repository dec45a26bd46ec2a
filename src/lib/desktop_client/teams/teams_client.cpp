/*
 * Turns each teams operation into one blocking HTTP exchange and turns the finished exchange into
 * a typed result. A public method builds a path and, for changes, a JSON body, hands them to
 * `send`, and passes the returned reply to a reader or to `mutation_result`. The shared state is
 * the configuration, whose session cookie is read for each request and may be replaced when a
 * reply finishes, so a later call uses the cookie left by an earlier one. Failures come back as
 * `ok == false` with a status and a text. The two Vault access changes check their authorization
 * generation first and send nothing when it is unusable.
 */
#include "desktop_client/teams/teams_client.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/session/desktop_http_failure.h"
#include "desktop_client/transfers/agent_record_json_readers.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

namespace vorlen::desktop::teams {

namespace json = agent_json;

namespace {

// A teams reply is a short JSON document; anything larger is not one.
constexpr qint64 kReplyBodyLimit = 8 * 1024 * 1024;

QString client_key(const char *name)
{
    return QString::fromLatin1(name);
}

// Reads one key and falls back when its trimmed text is empty, which lets a record offer the same
// value under two keys. With `id` holding just spaces and `team_id` holding "t1", the result is
// "t1". The fallback is returned as given, without trimming.
QString client_json_string_or(const QJsonObject &object, const QString &name, const QString &fallback)
{
    const QString value = json::trimmed(object, name);
    return value.isEmpty() ? fallback : value;
}

// Passes false as the default, so a permission or marker that the service leaves out is not
// granted by its absence.
bool strict_flag(const QJsonObject &object, const char *name)
{
    return json::flag(object, client_key(name), false);
}

// Fills a result in the shape of an HTTP failure without any exchange, so callers can handle a
// refusal made here like one made by the service. The status is chosen by the caller of this
// helper and did not come from a reply.
template<typename Result>
void fail_locally(Result &result, std::int32_t status, const QString &code, const QString &text)
{
    result.ok = false;
    result.http_status = status;
    result.error_code = code;
    result.error = text;
}

// The header a grant change must carry; a local result when the text is not a generation.
template<typename Result>
bool check_generation(const QString &generation, Result &result)
{
    // Emptiness is tested before the format so that a missing generation gets its own code and
    // status 428, while text in the wrong form gets 400. On success the result is left untouched.
    if (generation.isEmpty()) {
        fail_locally(result, 428, QStringLiteral("vault_authorization_generation_required"),
                     QStringLiteral("A current Vault authorization generation is required."));
        return false;
    }
    if (!json::valid_authorization_generation(generation)) {
        fail_locally(result, 400, QStringLiteral("vault_authorization_generation_malformed"),
                     QStringLiteral("The Vault authorization generation is malformed."));
        return false;
    }
    return true;
}

} // namespace

namespace {

// Classified failure texts: only the fixed sign-in, challenge and rate-limit texts come from
// the classification; whatever the service wrote in the body is never shown.
template<typename Result>
void fill_error(Result &result, const TeamsReply &exchange, const QString &fallback)
{
    // The order of the checks matters. An unsent request has neither a status nor a transport
    // text, so it is handled first; a transport failure has no HTTP status to classify, so it is
    // handled second. What remains did get an HTTP answer.
    result.ok = false;
    result.http_status = exchange.status;
    if (!exchange.sent) {
        result.error = native::session_request_refused_message();
        return;
    }
    // Qt also sets a network error for HTTP error statuses. A 404 arrives with status 404 and a
    // non-zero error, so `transport_failed()` is false and the reply goes on to classification; a
    // refused connection has status 0 and stops here with Qt's text.
    if (exchange.transport_failed()) {
        result.error = exchange.transport_error;
        return;
    }
    const DesktopHttpFailure failure = classify_desktop_http_failure(
        exchange.status, exchange.body, exchange.content_type, exchange.cf_mitigated, fallback);
    // The code is kept for callers even when the text shown is the fallback. This point is also
    // reached by a 2xx reply whose body had the wrong shape, so the status in a failed result can
    // be 200.
    result.error_code = failure.error_code;
    const bool fixed_text = failure.kind == DesktopHttpFailureKind::AuthenticationRequired
                            || failure.kind == DesktopHttpFailureKind::CloudflareChallenge
                            || failure.kind == DesktopHttpFailureKind::RateLimited;
    result.error = fixed_text ? failure.message : fallback;
}

// Gives no value for an empty body, for malformed JSON and for a document whose top level is not
// an object. Callers therefore need just one test before reading keys.
std::optional<QJsonObject> body_object(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// The counterpart of `body_object` for listings. An empty array is a valid value here, which keeps
// "no entries" apart from "unreadable reply".
std::optional<QJsonArray> body_array(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    return document.array();
}

// A listing reply: a successful one with an array body hands each of its objects to add; any
// other fills the error with fallback.
template <typename Result, typename Add>
Result array_result(const TeamsReply &exchange, const QString &fallback, Add add)
{
    Result result;
    result.http_status = exchange.status;
    // The body is parsed only after the exchange is known to have succeeded, so an error document
    // that happens to be an array is not taken for a listing. An unparsable body takes the same
    // failure path as a bad status.
    const auto array = exchange.sent && !exchange.transport_failed() && exchange.success_status()
                           ? body_array(exchange.body)
                           : std::nullopt;
    if (!array) {
        fill_error(result, exchange, fallback);
        return result;
    }
    result.ok = true;
    // Elements that are not objects are skipped without failing the list: `[{...}, 7, null]` hands
    // one object to `add`. The callback may drop an object too, so the result can be shorter than
    // the array.
    for (const QJsonValue &element : *array) {
        if (element.isObject())
            add(result, element.toObject());
    }
    return result;
}

// Success is decided by the exchange alone and not by the body. With `read_message` set, the
// service's `message` is copied when the body is an object; an empty or non-JSON body leaves the
// message empty and the result still ok.
TeamMutationResult mutation_result(const TeamsReply &exchange, const QString &fallback,
                                   bool read_message)
{
    TeamMutationResult result;
    result.http_status = exchange.status;
    if (!exchange.sent || exchange.transport_failed() || !exchange.success_status()) {
        fill_error(result, exchange, fallback);
        return result;
    }
    result.ok = true;
    if (read_message) {
        if (const auto object = body_object(exchange.body))
            result.message = object->value(client_key("message")).toString();
    }
    return result;
}

} // namespace

// The client's own manager is created in either case, as a child that is destroyed with the
// client, and is used when no manager is passed in. A manager that is passed in is not reparented
// here and must outlive the calls made through it.
TeamsClient::TeamsClient(TeamsClientConfig config, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , own_manager_(new QNetworkAccessManager(this))
{
    manager_ = manager ? manager : own_manager_;
    // Cookie rotation hangs on the manager's signal and not on `send`, so it applies to each reply
    // that finishes on this manager, including failed ones and, with a shared manager, those
    // started elsewhere. Using `this` as the context ends the connection when the client is
    // destroyed.
    connect(manager_, &QNetworkAccessManager::finished, this, [this](QNetworkReply *reply) {
        if (!reply)
            return;
        native::adopt_session_cookie_from_set_cookie_headers(
            reply->rawHeaderPairs(), &config_.session_cookie, config_.session_cookie_updated);
    });
}

TeamsClient::~TeamsClient() = default;

// Runs one request from address to finished reply and copies everything the readers need, so that
// no caller touches the `QNetworkReply`. A null `team_id_query` means no query, while an empty one
// still sends the key. `body` and `authorization_generation` are optional pointers that are used
// before the function returns and not kept. `operation` goes only to the log.
TeamsReply TeamsClient::send(const char *operation, const QByteArray &verb,
                                        const QString &path, const QString &team_id_query,
                                        const QJsonObject *body,
                                        const QString *authorization_generation, bool log_elapsed)
{
    Exchange exchange;
    QUrl url = native::service_url_for_path(config_.base_url, QUrl(path));
    // Null and empty differ here: a null string leaves the address without a query, an empty one
    // gives `team_id=`, and " t1 " gives `team_id=t1`.
    if (!team_id_query.isNull()) {
        QUrlQuery query;
        query.addQueryItem(client_key("team_id"), team_id_query.trimmed());
        url.setQuery(query);
    }
    std::optional<QNetworkRequest> built =
        native::build_session_request(url, config_.session_cookie, config_.allow_local_http);
    // The request could not be built, so the untouched exchange goes back with `sent` false, which
    // `fill_error` reports as a refused request.
    if (!built)
        return exchange;
    QNetworkRequest request = *built;
    request.setRawHeader("Accept", "application/json");
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The generation travels in a header, apart from the JSON body. It is sent exactly as given,
    // since the callers that pass one have already checked its form.
    if (authorization_generation)
        request.setRawHeader("X-VorlenFile-Vault-Authorization-Generation",
                             authorization_generation->toUtf8());
    const QByteArray payload =
        body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();

    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = nullptr;
    // GET carries no payload. DELETE goes through `sendCustomRequest` because Qt's
    // `deleteResource` takes no body, and the delete calls here name their target in JSON.
    if (verb == "GET")
        reply = manager_->get(request);
    else if (verb == "POST")
        reply = manager_->post(request, payload);
    else
        reply = manager_->sendCustomRequest(request, verb, payload);
    exchange.sent = true;

    // The local loop makes the asynchronous reply look synchronous. It ends on whichever comes
    // first, the finished reply or the single-shot timer; the timer is not restarted when data
    // arrives, so it limits the whole exchange and not just the idle time.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool oversize = false;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The body is drained as it arrives so that its size can be checked early. Asking for one byte
    // more than the limit tells a body of exactly 8388608 bytes, which is kept, from a longer one,
    // which reaches 8388609 and aborts the reply. The loop is the context object, so this lambda
    // cannot run after the locals it captures are gone.
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        exchange.body += reply->read(kReplyBodyLimit + 1 - exchange.body.size());
        if (exchange.body.size() > kReplyBodyLimit) {
            oversize = true;
            reply->abort();
        }
    });
    // A zero or negative limit still ends: the default applies.
    limit.start(config_.timeout_ms > 0 ? config_.timeout_ms : 15000);
    // A reply that has already finished will not emit `finished` again, and entering the loop then
    // would wait for the timer for nothing. `AllEvents` lets other events of this thread run
    // during the wait, so code on the same thread can be re-entered.
    if (!reply->isFinished())
        loop.exec(QEventLoop::AllEvents);
    // Still unfinished here means that the time limit ended the loop. Aborting finishes the reply,
    // so the status and error read below are settled.
    if (!reply->isFinished())
        reply->abort();
    // Picks up bytes not yet delivered through `readyRead`, under the same limit. The open check
    // is needed because an abort can leave the device closed.
    if (!oversize && reply->isOpen())
        exchange.body += reply->read(kReplyBodyLimit + 1 - exchange.body.size());
    // An oversized body is dropped whole, since a cut-off one could not be parsed anyway. The list
    // readers then see an empty body and report their fallback text.
    if (oversize || exchange.body.size() > kReplyBodyLimit)
        exchange.body.clear();
    // Without an HTTP answer the attribute is invalid and converts to 0. `transport_failed()`
    // relies on that 0 to tell a broken connection from an HTTP error.
    exchange.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    exchange.network_error = static_cast<int>(reply->error());
    exchange.transport_error = reply->errorString();
    exchange.content_type = reply->rawHeader("Content-Type");
    exchange.cf_mitigated = reply->rawHeader("cf-mitigated");
    const qint64 elapsed = timer.elapsed();
    if (log_elapsed) {
        VF_LOG_INFO("desktop_teams http op={} endpoint={} status={} network_error={} elapsed_ms={}",
                    operation, diagnostic_endpoint(url), exchange.status, exchange.network_error,
                    elapsed);
    } else {
        VF_LOG_INFO("desktop_teams http op={} endpoint={} status={} network_error={}", operation,
                    diagnostic_endpoint(url), exchange.status, exchange.network_error);
    }
    // Deletion is left to the event loop because the reply may still have events or signals under
    // way. By this point the exchange holds its own copies.
    reply->deleteLater();
    return exchange;
}

ListTeamWorkspacesResult TeamsClient::list_workspaces()
{
    // The null query string asks for the listing without a `team_id` key.
    return team_workspaces_from_reply(send("get_teams", "GET", QStringLiteral("/api/v1/get-teams"),
                                           QString(), nullptr, nullptr, true));
}

ListTeamWorkspacesResult team_workspaces_from_reply(const TeamsReply &exchange)
{
    // No object is dropped here: the decoder returns a workspace for whatever it is given, and one
    // without an id becomes the private workspace.
    return array_result<ListTeamWorkspacesResult>(
        exchange, QStringLiteral("Could not load team workspaces."),
        [](ListTeamWorkspacesResult &result, const QJsonObject &object) {
            result.workspaces.push_back(team_workspace_from_service_json(object));
        });
}

ListTeamMembersResult TeamsClient::list_members(const QString &team_id)
{
    // A null team id is turned into an empty one so that `send` still adds the `team_id` key,
    // instead of silently asking without it.
    return team_members_from_reply(send("get_team_members", "GET",
                                        QStringLiteral("/api/v1/get-team-members"),
                                        team_id.isNull() ? QStringLiteral("") : team_id, nullptr,
                                        nullptr, true));
}

ListTeamMembersResult team_members_from_reply(const TeamsReply &exchange)
{
    return array_result<ListTeamMembersResult>(
        exchange, QStringLiteral("Could not load team members."),
        [](ListTeamMembersResult &result, const QJsonObject &object) {
            // Unlike workspaces, members without a usable id are left out, because later role
            // changes and removals address a member by that id.
            if (auto member = team_member_from_service_json(object))
                result.members.push_back(std::move(*member));
        });
}

TeamVaultAccessResult TeamsClient::team_vault_access(const QString &team_id)
{
    return team_vault_access_from_reply(send("team_vault_access", "GET",
                                             QStringLiteral("/api/v1/team-vault-access"),
                                             team_id.isNull() ? QStringLiteral("") : team_id,
                                             nullptr, nullptr, true));
}

TeamVaultAccessResult team_vault_access_from_reply(const TeamsReply &exchange)
{
    const QString fallback = QStringLiteral("Could not load team Vault access.");
    TeamVaultAccessResult result;
    result.http_status = exchange.status;
    auto object = exchange.sent && !exchange.transport_failed() && exchange.success_status()
                      ? body_object(exchange.body)
                      : std::nullopt;
    // An empty object counts as a failure, so `{}` gives the fallback text. An object with just a
    // `team_id` succeeds with three empty lists.
    if (!object || object->isEmpty()) {
        fill_error(result, exchange, fallback);
        return result;
    }
    result.ok = true;
    result.team_id = object->value(client_key("team_id")).toString();
    // Decodes one named list into its target. A missing key or a value that is not an array reads
    // as an empty array, and elements that are not objects or that the decoder refuses are
    // skipped, so one bad record does not lose the rest.
    const auto each = [&](const char *name, auto decode, auto &into) {
        for (const QJsonValue &element : object->value(client_key(name)).toArray()) {
            if (!element.isObject())
                continue;
            if (auto record = decode(element.toObject()))
                into.push_back(std::move(*record));
        }
    };
    each("vaults", team_vault_access_vault_from_json, result.vaults);
    each("members", team_vault_access_member_from_json, result.members);
    // Entries keep the `can_modify` and permission decoded from the reply;
    // `annotate_team_vault_access_entries` is not applied here.
    each("access", team_vault_access_entry_from_json, result.access);
    return result;
}

TeamMutationResult TeamsClient::create_team(const CreateTeamRequest &request)
{
    QJsonObject body{{client_key("team_name"), request.name.trimmed()},
                     {client_key("require_same_region_members"), request.require_same_region_members}};
    // A team id is sent only when it names a real team. The private workspace id is a marker used
    // on this side, so it is left out just like an empty id.
    const QString source = request.team_id.trimmed();
    if (!source.isEmpty() && source != private_workspace_id())
        body.insert(client_key("team_id"), source);
    const Exchange exchange = send("create_team", "POST", QStringLiteral("/api/v1/create-team"),
                                   QString(), &body, nullptr, false);
    TeamMutationResult result = mutation_result(exchange, QStringLiteral("Failed to create team."), false);
    // The body is read a second time for the new id, which is why the exchange is kept in a local.
    // A successful reply without a string `id` stays ok with an empty id, so callers must check it
    // before use.
    if (result.ok) {
        if (const auto object = body_object(exchange.body))
            result.id = object->value(client_key("id")).toString();
    }
    return result;
}

TeamMutationResult TeamsClient::rename_team(const RenameTeamRequest &request)
{
    // Only the settings that the caller filled in are sent, so an unset name or region rule is
    // absent from the body. A name that is set but blank is still sent, as an empty string.
    QJsonObject body{{client_key("team_id"), request.team_id.trimmed()}};
    if (request.name)
        body.insert(client_key("team_name"), request.name->trimmed());
    if (request.require_same_region_members)
        body.insert(client_key("require_same_region_members"), *request.require_same_region_members);
    return mutation_result(send("rename_team", "POST", QStringLiteral("/api/v1/rename-team"),
                                QString(), &body, nullptr, false),
                           QStringLiteral("Failed to save team settings."), false);
}

TeamMutationResult TeamsClient::delete_team(const QString &team_id)
{
    // The target is named in the JSON body of the DELETE, not in the query.
    const QJsonObject body{{client_key("team_id"), team_id.trimmed()}};
    return mutation_result(send("delete_team", "DELETE", QStringLiteral("/api/v1/delete-team"),
                                QString(), &body, nullptr, false),
                           QStringLiteral("Failed to delete team."), false);
}

TeamMutationResult TeamsClient::leave_team(const QString &team_id)
{
    const QJsonObject body{{client_key("team_id"), team_id.trimmed()}};
    return mutation_result(send("leave_team", "DELETE", QStringLiteral("/api/v1/leave-team"),
                                QString(), &body, nullptr, false),
                           QStringLiteral("Failed to leave team."), false);
}

TeamMutationResult TeamsClient::invite_member(const InviteTeamMemberRequest &request)
{
    // The role is trimmed but not passed through `normalize_team_role`, so the caller must supply
    // a value that the service accepts. The service's `message` is returned on success.
    const QJsonObject body{{client_key("team_id"), request.team_id.trimmed()},
                           {client_key("email"), request.email.trimmed()},
                           {client_key("role"), request.role.trimmed()}};
    return mutation_result(send("invite_member", "POST",
                                QStringLiteral("/api/v1/create-team-member"), QString(), &body,
                                nullptr, false),
                           QStringLiteral("Failed to invite team member."), true);
}

TeamMutationResult TeamsClient::update_member_role(const UpdateTeamMemberRoleRequest &request)
{
    // The member id goes out as `member_guid` here and in `remove_member`, while the Vault access
    // calls use `member_id`. The keys are not interchangeable.
    const QJsonObject body{{client_key("team_id"), request.team_id.trimmed()},
                           {client_key("member_guid"), request.member_id.trimmed()},
                           {client_key("new_role"), request.role.trimmed()}};
    return mutation_result(send("update_member_role", "POST",
                                QStringLiteral("/api/v1/update-team-member-permissions"),
                                QString(), &body, nullptr, false),
                           QStringLiteral("Failed to update team member."), false);
}

TeamMutationResult TeamsClient::remove_member(const RemoveTeamMemberRequest &request)
{
    const QJsonObject body{{client_key("team_id"), request.team_id.trimmed()},
                           {client_key("member_guid"), request.member_id.trimmed()}};
    return mutation_result(send("remove_member", "DELETE",
                                QStringLiteral("/api/v1/remove-team-member"), QString(), &body,
                                nullptr, false),
                           QStringLiteral("Failed to remove team member."), false);
}

TeamMutationResult TeamsClient::update_team_vault_access(const UpdateTeamVaultAccessRequest &request)
{
    TeamMutationResult result;
    // The check comes before the body is built, so a missing or malformed generation returns its
    // local 428 or 400 and no request leaves.
    if (!check_generation(request.authorization_generation, result))
        return result;
    // The permission is normalized on the way out: "admin" is sent as "manage", and text that is
    // not recognized is sent as "read", the lowest level.
    QJsonObject body{{client_key("team_id"), request.team_id.trimmed()},
                     {client_key("vault_id"), request.vault_id.trimmed()},
                     {client_key("member_id"), request.member_id.trimmed()},
                     {client_key("permission"), normalize_team_vault_permission(request.permission)}};
    const QString grant = request.sealed_tmk_b64.trimmed();
    // The sealed key, its version and its wrap algorithm go together or not at all. A blank key
    // leaves out all three, and the request then changes the permission without carrying a grant.
    if (!grant.isEmpty()) {
        body.insert(client_key("sealed_tmk_b64"), grant);
        body.insert(client_key("tmk_version"), request.tmk_version);
        body.insert(client_key("tmk_wrap_algorithm"), request.tmk_wrap_algorithm);
    }
    return mutation_result(send("update_team_vault_access", "POST",
                                QStringLiteral("/api/v1/team-vault-access"), QString(), &body,
                                &request.authorization_generation, true),
                           QStringLiteral("Failed to update team Vault access."), true);
}

TeamMutationResult TeamsClient::delete_team_vault_access(const DeleteTeamVaultAccessRequest &request)
{
    TeamMutationResult result;
    if (!check_generation(request.authorization_generation, result))
        return result;
    const QJsonObject body{{client_key("team_id"), request.team_id.trimmed()},
                           {client_key("vault_id"), request.vault_id.trimmed()},
                           {client_key("member_id"), request.member_id.trimmed()}};
    return mutation_result(send("delete_team_vault_access", "DELETE",
                                QStringLiteral("/api/v1/team-vault-access"), QString(), &body,
                                &request.authorization_generation, true),
                           QStringLiteral("Failed to remove team Vault access."), true);
}

TeamWorkspace team_workspace_from_service_json(const QJsonObject &object)
{
    TeamWorkspace w;
    w.workspace_id = client_json_string_or(object, client_key("id"), json::text(object, client_key("team_id")));
    // Three signs mark the private workspace: no id, the fixed id, or the service's flag. The id
    // is then overwritten with the fixed one, so `{"id":"t4","remote_personal_workspace":true}`
    // gives "private_workspace" and later comparisons need just that value.
    w.private_workspace = w.workspace_id.isEmpty() || w.workspace_id == private_workspace_id()
                          || strict_flag(object, "remote_personal_workspace");
    if (w.private_workspace)
        w.workspace_id = private_workspace_id();
    w.name = client_json_string_or(object, client_key("name"), json::text(object, client_key("team_name")));
    if (w.name.isEmpty() && w.private_workspace)
        w.name = QStringLiteral("Private Workspace");
    w.owner_email = json::trimmed(object, client_key("owner_email"));
    w.role = json::text(object, client_key("role"));
    w.home_vertical = json::trimmed(object, client_key("home_vertical")).toUpper();
    w.home_vertical_display_name = json::text(object, client_key("home_vertical_display_name"));
    w.home_app_host = json::trimmed(object, client_key("home_app_host"));
    w.current_vertical =
        client_json_string_or(object, client_key("current_vertical"), json::text(object, client_key("current_dc")))
            .toUpper();
    const QString open_url = json::trimmed(object, client_key("open_url"));
    if (!open_url.isEmpty()) {
        w.open_url = QUrl(open_url, QUrl::TolerantMode);
        // The service may send a bare host and path. Without a scheme the text would be a relative
        // address, so it is parsed again with https in front.
        if (w.open_url.scheme().isEmpty())
            w.open_url = QUrl(QStringLiteral("https://%1").arg(open_url), QUrl::TolerantMode);
    }
    w.is_owner = strict_flag(object, "is_owner");
    w.can_leave_team = strict_flag(object, "can_leave_team");
    w.can_manage_team = strict_flag(object, "can_manage_team");
    w.can_manage_team_members = strict_flag(object, "can_manage_team_members");
    w.can_delete_team = strict_flag(object, "can_delete_team");
    w.can_create_team = strict_flag(object, "can_create_team");
    w.can_create_team_vault = strict_flag(object, "can_create_team_vault");
    w.can_request_team_migration = strict_flag(object, "can_request_team_migration");
    w.require_same_region_members = strict_flag(object, "require_same_region_members");
    // An explicit flag decides at once. Otherwise the workspace is remote when both region codes
    // are known and differ after trimming and upper-casing: "eu1" against "EU1" is local, "EU1"
    // against "US2" is remote, and a missing code on either side counts as local.
    if (strict_flag(object, "remote_team_access") || strict_flag(object, "remote_workspace_access")
        || strict_flag(object, "remote_personal_workspace")) {
        w.remote_access = true;
    } else {
        const QString home = json::trimmed(object, client_key("home_vertical")).toUpper();
        const QString current =
            client_json_string_or(object, client_key("current_vertical"), json::text(object, client_key("current_dc")))
                .trimmed()
                .toUpper();
        w.remote_access = !home.isEmpty() && !current.isEmpty() && home != current;
    }
    // A present value that is not a boolean still reads as ready.
    const QJsonValue ready = object.value(client_key("access_ready"));
    // A missing key also reads as ready; just an explicit JSON false makes the workspace not
    // ready.
    w.access_ready = ready.isBool() ? ready.toBool() : true;
    return w;
}

std::optional<TeamMember> team_member_from_service_json(const QJsonObject &object)
{
    // The id must be a non-empty JSON string and is kept untrimmed. A numeric id such as 42 is
    // refused, and no other key is tried, which is stricter than `team_member_from_json`.
    const QJsonValue id = object.value(client_key("id"));
    if (!id.isString() || id.toString().isEmpty())
        return std::nullopt;
    TeamMember m;
    m.member_id = id.toString();
    m.email = json::text(object, client_key("email"));
    m.role = json::text(object, client_key("role"));
    m.status = json::text(object, client_key("status"));
    m.is_team_owner = strict_flag(object, "is_team_owner");
    m.is_self = strict_flag(object, "is_self");
    m.can_edit_role = strict_flag(object, "can_edit_role");
    m.can_remove = strict_flag(object, "can_remove");
    return m;
}

} // namespace vorlen::desktop::teams
