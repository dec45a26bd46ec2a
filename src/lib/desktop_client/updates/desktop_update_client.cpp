/*
 * Asks the update service for the latest release, obtains a download ticket for one asset, streams
 * the file into a private staging folder while hashing it, and hands the staged file to an
 * installer. The steps feed each other: a release asset goes into the ticket request, and the
 * ticket's size and hash then decide whether the download is kept. Network calls block their
 * caller in a local event loop that polls a keep-going callback, which is how work gets cancelled.
 * Failures come back as result objects with an error code and a message. Linux package-manager
 * builds can also get ready-made shell commands.
 */
#include "desktop_client/updates/desktop_update_client.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "crypto_hash/digest.h"
#include "desktop_client/build_metadata_values.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

namespace vorlen::desktop {

namespace {

// 256 * 1024 bytes: the most that the download and the later re-check hold in memory per read.
constexpr qint64 kChunkBytes = 262144;
const char kLinuxPackageOrigin[] = "https://packages.vorlenfile.example/";

// Lets build metadata be compared with lowercase literals, so " Linux " equals "linux".
QString normalized_token(const QString &text)
{
    return text.trimmed().toLower();
}

// Cancellation has no error code of its own. It is returned as network_error, and this text is
// what sets it apart from a real network failure.
QString cancelled_text()
{
    return QStringLiteral("Update work was cancelled.");
}

QString size_mismatch_text()
{
    return QStringLiteral("The update download size did not match the release metadata.");
}

// Malformed JSON and a top-level array both come back as an empty object, which the callers reject
// as an invalid response when the status was 2xx.
QJsonObject parse_json_object(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object() : QJsonObject();
}

// A missing key or a value that is not a string gives empty text, so callers need only one
// emptiness test.
QString json_string(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().trimmed();
}

// Accepts a JSON number or a decimal string: 42, 42.9 and "42" all give 42. A missing key, a
// boolean or "abc" gives the fallback.
std::int64_t json_i64(const QJsonObject &object, const QString &key, std::int64_t fallback)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Converting a double outside the 64-bit range is undefined behaviour. The largest
        // std::int64_t is about 9.22e18, so this bound stops just short of it, and NaN and
        // infinity are turned away as well.
        if (!std::isfinite(number) || std::abs(number) >= 9.2e18)
            return fallback;
        return static_cast<std::int64_t>(number);
    }
    bool ok = false;
    const qlonglong parsed = value.toString().toLongLong(&ok, 10);
    return ok ? parsed : fallback;
}

// Text from the service wins, first "message" and then "error". The status decides only when both
// are empty: 404 and 429 have fixed texts, 403 gives the caller's fallback, and 503 gives the
// closing line.
QString safe_error_message(const QJsonObject &object, int status, const QString &fallback)
{
    const QString message = json_string(object, QStringLiteral("message"));
    if (!message.isEmpty())
        return message;
    const QString error = json_string(object, QStringLiteral("error"));
    if (!error.isEmpty())
        return error;
    if (status == 404)
        return QStringLiteral("No published update was found for this build.");
    if (status == 429)
        return QStringLiteral("Too many update requests. Try again later.");
    if (status < 500)
        return fallback;
    return QStringLiteral("The update service is temporarily unavailable.");
}

DesktopUpdateError error_for_status(int status)
{
    if (status == 404)
        return DesktopUpdateError::not_found;
    if (status == 429)
        return DesktopUpdateError::rate_limited;
    if (status >= 500)
        return DesktopUpdateError::server_error;
    // What remains is any other status below 500, such as 400 or 403. The caller has already taken
    // out the 2xx range and the case without an HTTP status.
    return DesktopUpdateError::invalid_request;
}

bool is_sha256_hex(const QString &text)
{
    // A SHA-256 hash has 32 bytes, hence 64 hex digits. Empty text fails here, so a missing hash
    // is never accepted.
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        // The ASCII ranges are spelled out because QChar's digit test would also accept digits of
        // other scripts.
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// Role and hash are lowercased here so that later code can compare the role exactly. Absent fields
// turn into empty text or zero instead of failing the whole release.
DesktopUpdateAsset asset_from_json(const QJsonObject &object)
{
    DesktopUpdateAsset asset;
    asset.asset_id = json_string(object, QStringLiteral("asset_id"));
    asset.asset_role = json_string(object, QStringLiteral("asset_role")).toLower();
    asset.filename = json_string(object, QStringLiteral("filename"));
    asset.display_label = json_string(object, QStringLiteral("display_label"));
    asset.content_type = json_string(object, QStringLiteral("content_type"));
    asset.byte_size = json_i64(object, QStringLiteral("byte_size"), 0);
    asset.sha256 = json_string(object, QStringLiteral("sha256")).toLower();
    asset.metadata = object.value(QStringLiteral("metadata")).toObject();
    return asset;
}

// Serves each result type that has `error` and `message`. The other fields keep the values a new
// result starts with.
template <typename Result> Result failure(DesktopUpdateError error, const QString &message)
{
    Result result;
    result.error = error;
    result.message = message;
    return result;
}

// The staging folder must be ours and closed to others, and so must its parent: whoever can
// write the parent can swap the folder for one of their own.
bool prepare_private_directory(const QString &path)
{
    // cleanPath also drops a trailing slash. Without that, absolutePath() below would turn "/a/b/"
    // into "/a/b", and the folder would be checked as its own parent.
    const QString clean = QDir::cleanPath(path);
    // mkpath also succeeds when the folder already exists, so the result says nothing about who
    // owns it; the checks below find that out.
    if (!QDir().mkpath(clean))
        return false;
    struct stat info
    {
    };
    const QByteArray native = QFile::encodeName(clean);
    // lstat does not follow links, so a symlink standing where the folder should be fails the
    // directory test instead of passing on behalf of its target.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid())
        return false;
    // The mask covers the permission bits plus setuid, setgid and sticky, so a folder with mode
    // 0755 is tightened to 0700. Ownership was settled above, so the mode of someone else's folder
    // is never touched.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return false;
    struct stat parent
    {
    };
    // The parent is examined with stat, which follows a link to the directory that really holds
    // the entry.
    const QByteArray parent_path = QFile::encodeName(QFileInfo(clean).absolutePath());
    if (::stat(parent_path.constData(), &parent) != 0)
        return false;
    // In a sticky folder such as /tmp others may write, but not rename or remove our entries.
    const bool others_can_replace
        = (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0;
    // For example, a root-owned /tmp with mode 1777 passes because of its sticky bit, while a
    // parent of our own with mode 0775 is refused because its group could replace the folder.
    return (parent.st_uid == ::geteuid() || parent.st_uid == 0) && !others_can_replace;
}

// Name of the dynamic property that guard_redirects sets on a reply and reply_error_text reads
// back.
constexpr char kRedirectRefused[] = "vf_redirect_refused";

// Redirect targets are service-given addresses too: each must pass the URL rule.
void guard_redirects(QNetworkReply *reply, bool allow_local_http)
{
    // Has to be connected before an event loop runs, or the first redirect could be announced with
    // nobody listening. Both users call this right after creating the reply. The reply is also the
    // context object, so the connection ends with it.
    QObject::connect(
        reply, &QNetworkReply::redirected, reply, [reply, allow_local_http](const QUrl &url) {
            if (desktop_url_is_allowed(url, allow_local_http)) {
                emit reply->redirectAllowed();
                return;
            }
            VF_LOG_WARNING("desktop_update redirect_refused endpoint={}", diagnostic_endpoint(url));
            // The mark goes on before abort(), because abort() emits finished() and leaves only a
            // generic cancellation text on the reply.
            reply->setProperty(kRedirectRefused, true);
            reply->abort();
        });
}

QString reply_error_text(const QNetworkReply *reply)
{
    if (reply->property(kRedirectRefused).toBool())
        return QStringLiteral("The update service redirected to an address that is not allowed.");
    return reply->errorString();
}

// Under this policy Qt holds each redirect until redirectAllowed() is emitted, so a request built
// here also needs guard_redirects on its reply.
QNetworkRequest update_request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    return request;
}

// Blocks until the reply finishes, the time limit passes or `keep_going` returns false, and gives
// back the body. Only the last case sets `cancelled`; a timeout leaves it false and returns an
// empty body.
QByteArray wait_for_reply(
    QNetworkReply *reply, int limit_ms, const DesktopUpdateKeepGoing &keep_going, bool *cancelled)
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QTimer poll;
    poll.setInterval(25);
    *cancelled = false;
    // The flag is raised before abort() and checked on entry, so the reply is aborted once even if
    // another poll tick comes in.
    auto cancel = [&] {
        if (!*cancelled) {
            *cancelled = true;
            reply->abort();
        }
        loop.quit();
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (keep_going && !keep_going())
            cancel();
    });
    // A limit of zero or less becomes 1 ms, since a timer cannot take a negative interval.
    limit.start(std::max(limit_ms, 1));
    // quit() has no effect on a loop that is not running yet. A cancellation or a reply that is
    // already finished must therefore skip exec(), which would otherwise wait for a signal that
    // has already passed.
    if (keep_going && !keep_going()) {
        cancel();
    } else if (!reply->isFinished()) {
        poll.start();
        loop.exec();
    }
    poll.stop();
    if (*cancelled)
        return {};
    // Still unfinished without a cancellation means that the limit ended the loop.
    if (!reply->isFinished())
        reply->abort();
    // An aborted reply is closed and holds nothing.
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

// The reply fields shared by the release query and the ticket request.
struct ApiExchange
{
    // When this is set, both callers return at once and ignore the other fields.
    bool cancelled = false;
    bool ok = false; // a 2xx reply; otherwise `error` and `message` say why
    // Stays 0 when no HTTP response arrived, for example after a failed connection. That separates
    // network errors from answers of the service.
    std::int32_t http_status = 0;
    DesktopUpdateError error = DesktopUpdateError::none;
    QString message;
    QJsonObject response;
};

// The conditions request_download_ticket enforces for these fields are tested again here, because
// the download takes its ticket as a plain argument that any caller can fill in. Size and file
// name are not required.
bool ticket_usable(const DesktopUpdateTicketResult &ticket, bool allow_local_http)
{
    return ticket.ok && ticket.download_url.isValid()
        && desktop_url_is_allowed(ticket.download_url, allow_local_http)
        && is_sha256_hex(ticket.sha256);
}

// Runs one API call to its end: a POST when `post_body` is set, otherwise a GET. `ok` covers the
// HTTP status alone; whether the JSON makes sense is left to the caller.
ApiExchange exchange(QNetworkAccessManager *manager, const DesktopUpdateClientConfig &config,
    const char *op, const QUrl &url, const std::optional<QJsonObject> &post_body,
    const DesktopUpdateKeepGoing &keep_going, const QString &fallback)
{
    QNetworkRequest request = update_request(url);
    request.setRawHeader("Accept", "application/json");
    if (post_body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkReply *reply = post_body
        ? manager->post(request, QJsonDocument(*post_body).toJson(QJsonDocument::Compact))
        : manager->get(request);
    guard_redirects(reply, config.allow_local_http);
    ApiExchange result;
    const QByteArray body
        = wait_for_reply(reply, config.request_timeout_ms, keep_going, &result.cancelled);
    // Deletion is deferred until control returns to an event loop, so the reply can still be read
    // below.
    reply->deleteLater();
    // The callback is asked again because the reply may have finished between two polls, and a
    // cancelled call should not report success.
    if (result.cancelled || (keep_going && !keep_going())) {
        result.cancelled = true;
        return result;
    }
    result.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.response = parse_json_object(body);
    VF_LOG_INFO("desktop_update http op={} endpoint={} status={} network_error={} elapsed_ms={}",
        op, diagnostic_endpoint(url), result.http_status, static_cast<int>(reply->error()),
        elapsed.elapsed());
    // Qt sets an error for 4xx and 5xx answers as well. Testing for status 0 leaves those to the
    // next branch, where the service's own message can be used.
    if (reply->error() != QNetworkReply::NoError && result.http_status == 0) {
        result.error = DesktopUpdateError::network_error;
        result.message = reply_error_text(reply);
    } else if (result.http_status < 200 || result.http_status > 299) {
        result.error = error_for_status(result.http_status);
        result.message = safe_error_message(result.response, result.http_status, fallback);
    } else {
        result.ok = true;
    }
    return result;
}

// `ok` is deliberately not carried over: a 2xx status is not enough, and the callers set it after
// they have checked the content.
template <typename Result> Result result_from(const ApiExchange &reply)
{
    Result result;
    result.http_status = reply.http_status;
    result.response = reply.response;
    result.error = reply.error;
    result.message = reply.message;
    return result;
}

} // namespace

// The position in the list is the enum's numeric value, so 0 is "none" and 6 is "not_found". A new
// enum value needs its name at the same position.
QString desktop_update_error_to_string(DesktopUpdateError error)
{
    static const char *const names[] = { "none", "unsupported", "invalid_request", "network_error",
        "server_error", "rate_limited", "not_found", "invalid_response", "no_installable_asset",
        "file_error", "checksum_mismatch", "size_mismatch", "handoff_failed" };
    const auto index = static_cast<std::int32_t>(error);
    // The list holds 13 names, so 12 is the last valid index. This bound has to grow with the
    // list, or a new name would come out as "unknown".
    if (index < 0 || index > 12)
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[index]);
}

// Keeps only what follows the last slash, so "../../x.deb" becomes "x.deb" and cannot leave the
// staging folder. Empty text, "dir/", "." and ".." give the fallback name.
QString desktop_update_safe_filename(const QString &name)
{
    const QString fallback = QStringLiteral("VorlenFile-update");
    const QString last = name.trimmed().section(QLatin1Char('/'), -1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return fallback;
    // A line break, a NUL or another control character discards the whole name; it is not stripped
    // out.
    for (const QChar c : last) {
        if (c.category() == QChar::Other_Control)
            return fallback;
    }
    return last;
}

// The API address is preferred, then the app address, then the origin built into the program.
// Without a resolver the timeout and the local-http flag keep the defaults of the config type.
DesktopUpdateClientConfig desktop_update_config_for_resolver(
    const DesktopEndpointResolver *resolver)
{
    DesktopUpdateClientConfig config;
    if (resolver) {
        const DesktopConfig &desktop = resolver->config();
        config.base_url = desktop.bootstrap_api_base_url.isEmpty() ? desktop.bootstrap_app_base_url
                                                                   : desktop.bootstrap_api_base_url;
        config.request_timeout_ms = desktop.network_timeout_ms;
        config.allow_local_http = desktop.allow_local_http;
    }
    // Reached without a resolver, and also with one whose two addresses are both empty.
    if (config.base_url.isEmpty())
        config.base_url = QUrl(QStringLiteral(VF_SERVICE_ORIGIN));
    return config;
}

// Without a manager the client uses its own. One that is passed in is held by pointer only, so it
// must stay alive as long as the client makes requests.
DesktopUpdateClient::DesktopUpdateClient(
    DesktopUpdateClientConfig config, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , manager_(manager ? manager : &own_manager_)
{
}

// Maps a platform and package kind to the component code the service knows. An empty result means
// there is no such component, and callers use it as that test: "linux" with "deb" has a code,
// "windows" with "deb" has none.
QString DesktopUpdateClient::component_code_for_metadata(const DesktopBuildMetadata &metadata)
{
    const QString platform = normalized_token(metadata.platform);
    const QString kind = normalized_token(metadata.package_kind);
    if (platform == QLatin1String("windows") && kind == QLatin1String("msi"))
        return QStringLiteral("VF_DESKTOP_WIN");
    if (platform == QLatin1String("linux") && kind == QLatin1String("deb"))
        return QStringLiteral("VF_DESKTOP_DEB");
    if (platform == QLatin1String("linux") && kind == QLatin1String("rpm"))
        return QStringLiteral("VF_DESKTOP_RHEL");
    if (platform == QLatin1String("linux") && kind == QLatin1String("tar"))
        return QStringLiteral("VF_DESKTOP_TAR");
    if (platform == QLatin1String("macos") && kind == QLatin1String("pkg"))
        return QStringLiteral("VF_DESKTOP_MAC");
    return {};
}

// The build flag alone is not enough: a tar build has no package manager behind it, and neither
// has any build outside Linux.
bool DesktopUpdateClient::package_manager_update_supported(const DesktopBuildMetadata &metadata)
{
    const QString kind = normalized_token(metadata.package_kind);
    return metadata.package_manager_updates
        && normalized_token(metadata.platform) == QLatin1String("linux")
        && (kind == QLatin1String("deb") || kind == QLatin1String("rpm"));
}

// Either route is enough. latest_release repeats this condition because it also needs the
// component code, so the two have to change together.
bool DesktopUpdateClient::update_check_supported(const DesktopBuildMetadata &metadata)
{
    return (metadata.self_hosted_updates && !component_code_for_metadata(metadata).isEmpty())
        || package_manager_update_supported(metadata);
}

// The first asset with the primary role wins. A lone asset is taken whatever its role, but with
// two assets and no primary the choice would be a guess, so nothing is returned.
std::optional<DesktopUpdateAsset> DesktopUpdateClient::select_installable_asset(
    const QList<DesktopUpdateAsset> &assets)
{
    for (const DesktopUpdateAsset &asset : assets) {
        if (asset.asset_role == QLatin1String("primary"))
            return asset;
    }
    if (assets.size() == 1)
        return assets.front();
    return std::nullopt;
}

// The temporary folder is used only when the platform names no data location. Nothing is created
// here; download_update makes the folder and restricts its access.
QString DesktopUpdateClient::default_staging_dir()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!data.trimmed().isEmpty())
        return data + QStringLiteral("/updates");
    return QDir::tempPath() + QStringLiteral("/vorlenfile-desktop/updates");
}

// Queries the release endpoint and then checks the answer step by step. `ok` is set last, so a
// result that fails a later check may carry parsed fields next to its error. Callers have to test
// `ok` before they use them.
DesktopUpdateLatestResult DesktopUpdateClient::latest_release(
    const DesktopBuildMetadata &metadata, const DesktopUpdateKeepGoing &keep_going)
{
    using R = DesktopUpdateLatestResult;
    if (keep_going && !keep_going())
        return failure<R>(DesktopUpdateError::network_error, cancelled_text());
    const QString code = component_code_for_metadata(metadata);
    // Package-manager builds pass this test too: they may ask whether an update exists, although
    // request_download_ticket turns them away unless they are also self-hosted.
    if (!((metadata.self_hosted_updates && !code.isEmpty())
            || package_manager_update_supported(metadata)))
        return failure<R>(DesktopUpdateError::unsupported,
            QStringLiteral("This build does not use VorlenFile update checks."));
    if (code.isEmpty() || config_.base_url.isEmpty() || !config_.base_url.isValid())
        return failure<R>(DesktopUpdateError::invalid_request,
            QStringLiteral("This build cannot determine its update endpoint."));

    QUrl url
        = config_.base_url.resolved(QUrl(QStringLiteral("/api/v1/components/releases/latest")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("component_code"), code);
    query.addQueryItem(QStringLiteral("distribution_channel"), metadata.distribution_channel);
    query.addQueryItem(
        QStringLiteral("current_version_code"), QString::number(metadata.version_code));
    if (normalized_token(metadata.platform) == QLatin1String("macos")
        && normalized_token(metadata.package_kind) == QLatin1String("pkg"))
        query.addQueryItem(QStringLiteral("package_kind"), QStringLiteral("pkg"));
    url.setQuery(query);
    const ApiExchange reply = exchange(manager_, config_, "latest", url, std::nullopt, keep_going,
        QStringLiteral("Could not check for updates."));
    if (reply.cancelled)
        return failure<R>(DesktopUpdateError::network_error, cancelled_text());
    R result = result_from<R>(reply);
    // Filled in before the status check so that a failed result also tells which version is
    // running.
    result.current_version_code = metadata.version_code;
    if (!reply.ok)
        return result;
    const QJsonObject &r = result.response;
    // An HTML page, an array and "{}" all end up here, because parse_json_object reduces each of
    // them to an empty object.
    if (r.isEmpty()) {
        result.error = DesktopUpdateError::invalid_response;
        result.message = QStringLiteral("The update service returned an invalid response.");
        return result;
    }
    // Comparing with a JSON true accepts only the literal: the string "true" and the number 1
    // count as false, as does a missing member.
    result.update_available = r.value(QStringLiteral("update_available")) == QJsonValue(true);
    result.mandatory = r.value(QStringLiteral("mandatory")) == QJsonValue(true);
    result.current_version_code
        = json_i64(r, QStringLiteral("current_version_code"), metadata.version_code);
    result.latest_version = json_string(r, QStringLiteral("latest_version"));
    result.latest_version_code = json_i64(r, QStringLiteral("latest_version_code"), 0);
    result.minimum_supported_version_code
        = json_i64(r, QStringLiteral("minimum_supported_version_code"), 0);
    result.release_notes_url = json_string(r, QStringLiteral("release_notes_url"));
    // The window opens this address: one the URL rule refuses is dropped, the release stays.
    if (!result.release_notes_url.isEmpty()
        && !desktop_url_is_allowed(QUrl(result.release_notes_url), config_.allow_local_http)) {
        VF_LOG_WARNING("desktop_update release_notes_url_refused endpoint={}",
            diagnostic_endpoint(QUrl(result.release_notes_url)));
        result.release_notes_url.clear();
    }
    result.component_code = json_string(r, QStringLiteral("component_code"));
    result.distribution_channel = json_string(r, QStringLiteral("distribution_channel"));
    // A missing or non-array "assets" gives an empty loop, and elements that are not objects are
    // skipped, so a release can be valid without any asset.
    for (const QJsonValue &element : r.value(QStringLiteral("assets")).toArray()) {
        if (keep_going && !keep_going())
            return failure<R>(DesktopUpdateError::network_error, cancelled_text());
        if (element.isObject())
            result.assets.append(asset_from_json(element.toObject()));
    }
    // A mandatory update must be newer than the running build. With version code 120 running and
    // 120 offered, the user would be made to install something that changes nothing. A missing
    // latest_version_code reads as 0. Optional updates are not held to this.
    if (result.update_available && result.mandatory
        && result.latest_version_code <= metadata.version_code) {
        result.error = DesktopUpdateError::invalid_response;
        result.message = QStringLiteral("The update service returned an invalid mandatory update.");
        return result;
    }
    result.ok = true;
    return result;
}

// Exchanges an asset of the release for a download address. The ticket is accepted only if it is
// complete and repeats the asset's hash and size, which ties the later download to what the
// release announced.
DesktopUpdateTicketResult DesktopUpdateClient::request_download_ticket(
    const DesktopBuildMetadata &metadata, const DesktopUpdateAsset &asset,
    const DesktopUpdateKeepGoing &keep_going)
{
    using R = DesktopUpdateTicketResult;
    if (keep_going && !keep_going())
        return failure<R>(DesktopUpdateError::network_error, cancelled_text());
    const QString code = component_code_for_metadata(metadata);
    // A build that only its package manager updates can check for releases but gets no ticket, and
    // the message says which of the two cases applies.
    if (!(metadata.self_hosted_updates && !code.isEmpty()))
        return failure<R>(DesktopUpdateError::unsupported,
            package_manager_update_supported(metadata)
                ? QStringLiteral("This build is updated by the system package manager.")
                : QStringLiteral("This build does not use VorlenFile self-updates."));
    if (asset.asset_id.trimmed().isEmpty())
        return failure<R>(
            DesktopUpdateError::invalid_request, QStringLiteral("Missing update asset."));
    if (config_.base_url.isEmpty() || !config_.base_url.isValid())
        return failure<R>(DesktopUpdateError::invalid_request,
            QStringLiteral("This build cannot determine its update endpoint."));

    const QJsonObject body { { QStringLiteral("asset_id"), asset.asset_id },
        { QStringLiteral("component_code"), code },
        { QStringLiteral("distribution_channel"), metadata.distribution_channel },
        { QStringLiteral("current_version_code"), static_cast<qint64>(metadata.version_code) },
        { QStringLiteral("desktop"), desktop_build_metadata_to_json(metadata) } };
    const QUrl url = config_.base_url.resolved(
        QUrl(QStringLiteral("/api/v1/components/releases/download-ticket")));
    const ApiExchange reply = exchange(manager_, config_, "download_ticket", url, body, keep_going,
        QStringLiteral("Could not prepare the update download."));
    if (reply.cancelled)
        return failure<R>(DesktopUpdateError::network_error, cancelled_text());
    R result = result_from<R>(reply);
    if (!reply.ok)
        return result;
    const QJsonObject &r = result.response;
    if (r.isEmpty()) {
        result.error = DesktopUpdateError::invalid_response;
        result.message = QStringLiteral("The update service returned an invalid download ticket.");
        return result;
    }
    result.asset_id = json_string(r, QStringLiteral("asset_id"));
    result.download_url = QUrl(json_string(r, QStringLiteral("download_url")));
    // An absent or malformed time gives an invalid QDateTime and does not fail the ticket.
    result.expires_at = QDateTime::fromString(
        r.value(QStringLiteral("expires_at")).toString(), Qt::ISODateWithMs);
    result.expires_in_seconds = json_i64(r, QStringLiteral("expires_in_seconds"), 0);
    result.sha256 = json_string(r, QStringLiteral("sha256")).toLower();
    result.byte_size = json_i64(r, QStringLiteral("byte_size"), 0);
    // Cut down to a single path segment as soon as it is read, because the name later becomes part
    // of a local path.
    result.filename = desktop_update_safe_filename(r.value(QStringLiteral("filename")).toString());
    // A download address the URL rule refuses makes the ticket as unusable as a missing one.
    if (result.asset_id.isEmpty() || !result.download_url.isValid()
        || !desktop_url_is_allowed(result.download_url, config_.allow_local_http)
        || !is_sha256_hex(result.sha256)) {
        result.error = DesktopUpdateError::invalid_response;
        result.message
            = QStringLiteral("The update service returned an incomplete download ticket.");
        return result;
    }
    // The ticket must name the very file the release described, not merely some file.
    if (result.sha256 != asset.sha256.trimmed().toLower() || result.byte_size != asset.byte_size) {
        // An asset listed without a hash ends here as well, since the ticket's hash is known to
        // have 64 digits by now.
        result.error = DesktopUpdateError::invalid_response;
        result.message = QStringLiteral("The update download ticket does not match the release.");
        return result;
    }
    result.ok = true;
    return result;
}

// Streams the file to a ".part" name, hashing each chunk as it is written, and renames it after
// size and hash have matched. The final name is therefore never given to a partial or unverified
// download. Cancellation is checked between the steps and during the transfer.
DesktopUpdateDownloadResult DesktopUpdateClient::download_update(
    const DesktopUpdateTicketResult &ticket, const DesktopUpdateProgress &progress,
    const DesktopUpdateKeepGoing &keep_going)
{
    using R = DesktopUpdateDownloadResult;
    // Without a callback the work counts as never stopped.
    auto stopped = [&] { return keep_going && !keep_going(); };
    auto cancelled_result
        = [] { return failure<R>(DesktopUpdateError::network_error, cancelled_text()); };
    if (stopped())
        return cancelled_result();
    if (!ticket_usable(ticket, config_.allow_local_http))
        return failure<R>(
            DesktopUpdateError::invalid_request, QStringLiteral("Missing update download ticket."));
    const QString folder
        = config_.staging_dir.trimmed().isEmpty() ? default_staging_dir() : config_.staging_dir;
    if (stopped())
        return cancelled_result();
    // The folder has to be private before the first byte lands. Otherwise another user could
    // change the file between the hash check and the rename.
    if (!prepare_private_directory(folder))
        return failure<R>(DesktopUpdateError::file_error,
            QStringLiteral("Could not create the update staging directory."));
    const QString final_name = desktop_update_safe_filename(ticket.filename);
    const QString final_path = QDir(folder).filePath(final_name);
    // The partial file sits in the same folder as the final one, so the rename at the end does not
    // cross file systems.
    const QString partial_path = final_path + QStringLiteral(".part");
    if (stopped())
        return cancelled_result();
    // Removing a leftover, instead of only truncating it, makes sure that the open below creates a
    // new file and does not write through a link left under that name.
    QFile::remove(partial_path);
    if (stopped())
        return cancelled_result();
    QFile file(partial_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return failure<R>(DesktopUpdateError::file_error,
            QStringLiteral("Could not create the staged update file."));

    // The request starts after the local file is open, so a folder or disk problem costs no
    // network traffic.
    QNetworkReply *reply = manager_->get(update_request(ticket.download_url));
    guard_redirects(reply, config_.allow_local_http);
    crypto::Digest digest(crypto::HashAlgorithm::Sha256);
    QEventLoop loop;
    // Limits the whole transfer, not the pauses in it: a slow download that keeps making progress
    // is still ended when the time is up.
    QTimer overall;
    overall.setSingleShot(true);
    QTimer poll;
    poll.setInterval(25);
    std::int64_t written = 0;
    // Doubles as a flag: once it holds text, drain() reads nothing more.
    QString write_failure;
    bool cancelled = false;
    bool oversize = false;
    // Same pattern as in wait_for_reply: the flag goes up before abort(), since abort() can emit
    // signals that lead back into these handlers.
    auto cancel = [&] {
        if (!cancelled) {
            cancelled = true;
            reply->abort();
        }
        loop.quit();
    };
    // Moves everything the reply has buffered to the file and the digest. It runs on each
    // readyRead and once more after the loop; after a write failure or an oversize it does
    // nothing.
    auto drain = [&] {
        while (write_failure.isEmpty() && !oversize && reply->bytesAvailable() > 0) {
            if (stopped()) {
                cancel();
                return;
            }
            const QByteArray chunk = reply->read(kChunkBytes);
            if (chunk.isEmpty())
                return;
            // More than the ticket promised can only end in a size mismatch: stop filling the disk.
            if (ticket.byte_size > 0 && written + chunk.size() > ticket.byte_size) {
                // With 1000 bytes promised and 900 written, a chunk of 200 ends the transfer
                // before any of that chunk is stored. A ticket size of zero or less sets no cap.
                oversize = true;
                reply->abort();
                return;
            }
            // A short write, as on a full disk, counts as a failure just like an error result.
            if (file.write(chunk) != chunk.size()) {
                write_failure = QStringLiteral("Could not write the staged update file.");
                reply->abort();
                return;
            }
            // The digest sees exactly the bytes that were written, so the file need not be read
            // again to verify it.
            if (!digest.update(chunk)) {
                write_failure = QStringLiteral("Could not verify the staged update file.");
                reply->abort();
                return;
            }
            written += chunk.size();
        }
    };
    // The loop is the context object of these connections. It is destroyed when this method
    // returns, so handlers that capture local variables by reference cannot run after that.
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (!cancelled)
            drain();
    });
    // The figures come straight from Qt, where a total of -1 means that the length is unknown.
    connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
        if (stopped())
            cancel();
        else if (progress)
            progress(received, total);
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // No flag is set for a timeout. The aborted reply carries an error of its own, which is
    // handled below as a network failure.
    connect(&overall, &QTimer::timeout, &loop, [&] {
        reply->abort();
        loop.quit();
    });
    // Notices a cancellation while no data arrives; the other handlers run only when the reply has
    // something to report.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stopped())
            cancel();
    });
    overall.start(std::max(config_.download_timeout_ms, 1));
    // The loop is entered only when there is still something to wait for; a quit() issued before
    // exec() would be lost.
    if (stopped())
        cancel();
    else if (!reply->isFinished()) {
        poll.start();
        loop.exec();
    }
    poll.stop();
    // Bytes can still be waiting in the reply when finished() ends the loop. Without this last
    // pass a complete download could look too short.
    if (!cancelled)
        drain();
    // Closing writes out buffered data and releases the file before it is renamed or removed.
    file.close();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError network_error = reply->error();
    const QString error_text = reply_error_text(reply);
    reply->deleteLater();

    // From here on each failure goes through this helper, so no ".part" file stays behind.
    auto fail = [&](DesktopUpdateError error, const QString &message) {
        QFile::remove(partial_path);
        return failure<R>(error, message);
    };
    // The order of these tests matters. Cancelling, a write failure and an oversize each abort the
    // reply, which also sets a network error, so the real cause has to be looked for before
    // `network_error`.
    if (cancelled || stopped())
        return fail(DesktopUpdateError::network_error, cancelled_text());
    if (!write_failure.isEmpty())
        return fail(DesktopUpdateError::file_error, write_failure);
    if (oversize)
        return fail(DesktopUpdateError::size_mismatch, size_mismatch_text());
    // A status of 0 is not held against the reply, because then the network error decides. A 503
    // is reported as server_error, while a 404 counts as network_error here.
    if (network_error != QNetworkReply::NoError || (status != 0 && (status < 200 || status > 299)))
        return fail(
            status >= 500 ? DesktopUpdateError::server_error : DesktopUpdateError::network_error,
            error_text.isEmpty() ? QStringLiteral("Could not download the update.") : error_text);
    // Catches a download that ended too short; one that is too long was already stopped in
    // drain().
    if (ticket.byte_size > 0 && ticket.byte_size != written)
        return fail(DesktopUpdateError::size_mismatch, size_mismatch_text());
    if (stopped())
        return fail(DesktopUpdateError::network_error, cancelled_text());
    // A digest that cannot be completed leaves `hex` empty, and that is treated as a mismatch,
    // never as a pass.
    const std::optional<QByteArray> hash = digest.finalize();
    const QString hex = hash ? QString::fromLatin1(hash->toHex()) : QString();
    // toHex() writes lowercase digits, so the expected hash is lowered to match.
    if (hex.isEmpty() || hex != ticket.sha256.toLower())
        return fail(DesktopUpdateError::checksum_mismatch,
            QStringLiteral("The update download failed verification."));
    if (stopped())
        return fail(DesktopUpdateError::network_error, cancelled_text());
    // QFile::rename refuses to overwrite, so an earlier download of the same name must go first.
    // That happens only now, when the replacement has been verified.
    QFile::remove(final_path);
    if (!QFile::rename(partial_path, final_path))
        return fail(DesktopUpdateError::file_error,
            QStringLiteral("Could not finalize the staged update file."));

    R result;
    result.ok = true;
    result.file_path = final_path;
    result.filename = final_name;
    result.sha256 = hex;
    result.byte_size = written;
    // A closing report with equal figures, so a progress display reaches its end even if the total
    // was unknown during the transfer.
    if (progress)
        progress(written, written);
    return result;
}

// Hashes the file again from disk, for use when time has passed between download and installation.
// An expected size of zero or less skips the size test, but the hash is always required.
DesktopUpdateDownloadResult verify_staged_desktop_update(
    const QString &file_path, const QString &expected_sha256, std::int64_t expected_byte_size)
{
    using R = DesktopUpdateDownloadResult;
    const QString unreadable = QStringLiteral("The staged update file could not be read.");
    const QFileInfo info(file_path);
    // isFile() follows links, so a symlink to an ordinary file would pass without the separate
    // test.
    if (!is_sha256_hex(expected_sha256) || info.isSymLink() || !info.isFile())
        return failure<R>(DesktopUpdateError::file_error, unreadable);
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        return failure<R>(DesktopUpdateError::file_error, unreadable);
    crypto::Digest digest(crypto::HashAlgorithm::Sha256);
    std::int64_t total = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kChunkBytes);
        // An empty read before the end of the file means a read error. Without this exit the loop
        // would never finish.
        if (chunk.isEmpty() || !digest.update(chunk))
            return failure<R>(DesktopUpdateError::file_error, unreadable);
        total += chunk.size();
    }
    if (expected_byte_size > 0 && total != expected_byte_size)
        return failure<R>(DesktopUpdateError::size_mismatch,
            QStringLiteral("The staged update file no longer matches the release metadata."));
    const std::optional<QByteArray> hash = digest.finalize();
    const QString hex = hash ? QString::fromLatin1(hash->toHex()) : QString();
    if (hex.isEmpty() || hex != expected_sha256.toLower())
        return failure<R>(DesktopUpdateError::checksum_mismatch,
            QStringLiteral("The staged update file failed verification."));
    R result;
    result.ok = true;
    result.file_path = file_path;
    result.filename = info.fileName();
    result.sha256 = hex;
    result.byte_size = total;
    return result;
}

// Sorts a build into "package_manager", "self_hosted" or "none", and fills in the commands for the
// first only. They are texts to show; nothing is executed here.
DesktopPackageManagerUpdateInfo DesktopUpdateClient::package_manager_update_info(
    const DesktopBuildMetadata &metadata)
{
    DesktopPackageManagerUpdateInfo info;
    // The package manager takes precedence: a deb build with both update flags set is reported as
    // "package_manager".
    if (!package_manager_update_supported(metadata)) {
        info.install_method
            = metadata.self_hosted_updates && !component_code_for_metadata(metadata).isEmpty()
            ? QStringLiteral("self_hosted")
            : QStringLiteral("none");
        return info;
    }
    info.install_method = QStringLiteral("package_manager");
    QString origin = QString::fromLatin1(kLinuxPackageOrigin).trimmed();
    // The templates add their own slash after %1, so a trailing one here would produce "//" in the
    // addresses.
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    const QString kind = normalized_token(metadata.package_kind);
    QString channel = normalized_token(metadata.distribution_channel);
    // Only the apt command uses the channel, as the suite name in its source line, which cannot be
    // left blank.
    if (channel.isEmpty())
        channel = QStringLiteral("stable");
    if (kind == QLatin1String("deb")) {
        const QString arch = normalized_token(metadata.arch);
        // Debian has its own names: "x86_64" and "x64" become "amd64", and "aarch64" becomes
        // "arm64". An empty value is taken as amd64, and any other name passes through unchanged.
        QString debian_arch = arch;
        if (arch.isEmpty() || arch == QLatin1String("amd64") || arch == QLatin1String("x64")
            || arch == QLatin1String("x86_64"))
            debian_arch = QStringLiteral("amd64");
        else if (arch == QLatin1String("arm64") || arch == QLatin1String("aarch64"))
            debian_arch = QStringLiteral("arm64");
        info.package_manager = QStringLiteral("apt");
        info.upgrade_command = QStringLiteral(
            "sudo apt update && sudo apt install --only-upgrade vorlenfile-desktop");
        // The three values are filled in by one arg() call, in a single pass, so a "%2" inside the
        // origin would not be mistaken for a placeholder. %1 appears twice and gets the origin
        // both times.
        info.setup_command = QStringLiteral(
            "sudo install -d -m 0755 /usr/share/keyrings && curl -fsSL "
            "%1/gpg_dist/linux/vorlenfile-linux-release-public.asc | sudo tee "
            "/usr/share/keyrings/vorlenfile-linux-release.asc >/dev/null && echo 'deb "
            "[arch=%2 signed-by=/usr/share/keyrings/vorlenfile-linux-release.asc] %1/apt %3 "
            "main' | sudo tee /etc/apt/sources.list.d/vorlenfile.list >/dev/null && sudo apt "
            "update")
                                 .arg(origin, debian_arch, channel);
    } else {
        info.package_manager = QStringLiteral("dnf");
        info.upgrade_command = QStringLiteral("sudo dnf upgrade vorlenfile-desktop");
        // Only the origin is inserted; channel and architecture play no part in the dnf commands.
        info.setup_command = QStringLiteral(
            "sudo install -d -m 0755 /etc/pki/rpm-gpg && curl -fsSL "
            "%1/gpg_dist/linux/vorlenfile-linux-release-public.asc | sudo tee "
            "/etc/pki/rpm-gpg/RPM-GPG-KEY-vorlenfile >/dev/null && sudo rpm --import "
            "/etc/pki/rpm-gpg/RPM-GPG-KEY-vorlenfile && curl -fsSL %1/yum/vorlenfile.repo | "
            "sudo tee /etc/yum.repos.d/vorlenfile.repo >/dev/null")
                                 .arg(origin);
    }
    // No privileged package-manager updater ships with this system.
    info.can_launch_package_manager = false;
    return info;
}

// Starts nothing and returns a failure either way: handoff_failed for an apt or dnf build,
// unsupported for the others. The message tells the user which one applies.
DesktopUpdateInstallResult DesktopUpdateClient::launch_package_manager_update(
    const DesktopBuildMetadata &metadata, DesktopUpdateLauncher *) const
{
    const DesktopPackageManagerUpdateInfo info = package_manager_update_info(metadata);
    if (info.install_method == QLatin1String("package_manager") && !info.package_manager.isEmpty())
        return failure<DesktopUpdateInstallResult>(DesktopUpdateError::handoff_failed,
            QStringLiteral("The VorlenFile package-manager update helper is not installed."));
    return failure<DesktopUpdateInstallResult>(DesktopUpdateError::unsupported,
        QStringLiteral("This build is not managed by a supported Linux package manager."));
}

namespace {

// The package kind a name's ending gives, for builds that do not fix one.
QString package_kind_for_name(const QString &name)
{
    // Expects a name already in lowercase, which launch_installer provides. The archive endings
    // are tested apart because their kind, "tar", is not the last part of the name.
    if (name.endsWith(QLatin1String(".tar.gz")) || name.endsWith(QLatin1String(".tgz")))
        return QStringLiteral("tar");
    for (const char *kind : { "deb", "rpm", "pkg", "msi" }) {
        if (name.endsWith(QLatin1Char('.') + QLatin1String(kind)))
            return QString::fromLatin1(kind);
    }
    // The empty kind then fails the list of known kinds in launch_installer, which asks for a
    // manual installation.
    return {};
}

} // namespace

// Chooses the handoff by package kind. It checks only that the file exists; comparing its content
// with the expected hash is the job of verify_staged_desktop_update, which has to run before this.
DesktopUpdateInstallResult DesktopUpdateClient::launch_installer(const QString &staged_file_path,
    const QString &staged_filename, const QString &package_kind,
    DesktopUpdateLauncher *launcher) const
{
    const QFileInfo file(staged_file_path);
    if (staged_file_path.isEmpty() || !file.exists() || !file.isFile())
        return failure<DesktopUpdateInstallResult>(
            DesktopUpdateError::file_error, QStringLiteral("The staged update file no longer exists."));
    const QString name
        = (staged_filename.isEmpty() ? file.fileName() : staged_filename).trimmed().toLower();
    QString kind = package_kind.trimmed().toLower();
    // A "local" build names no real package format, so the file's own ending decides: "app.rpm"
    // gives "rpm".
    if (kind.isEmpty() || kind == QLatin1String("local"))
        kind = package_kind_for_name(name);

    DesktopUpdateInstallResult result;
    // An archive has no installer to start. This is a success with `launched` not set here, so
    // callers must look at both fields to know whether an installer is running.
    if (kind == QLatin1String("tar")) {
        result.ok = true;
        result.message = QStringLiteral("The update archive is staged for manual installation.");
        return result;
    }
    const bool msi = kind == QLatin1String("msi");
    if (!msi && kind != QLatin1String("deb") && kind != QLatin1String("rpm")
        && kind != QLatin1String("pkg"))
        return failure<DesktopUpdateInstallResult>(DesktopUpdateError::handoff_failed,
            QStringLiteral("This update package type requires manual installation."));
    QString error;
    bool launched = false;
    // Without a launcher `launched` stays false and the generic failure text below is used.
    if (launcher) {
        // An msi goes to msiexec with "/i" for install. The other kinds are opened as a file URL,
        // which leaves the choice of program to the desktop.
        launched = msi
            ? launcher->start_detached(QStringLiteral("msiexec"),
                  { QStringLiteral("/i"), QDir::fromNativeSeparators(staged_file_path) }, &error)
            : launcher->open_url(QUrl::fromLocalFile(staged_file_path), &error);
    }
    if (!launched) {
        // The launcher's own explanation is preferred; one made up of spaces counts as none.
        const QString text = error.trimmed();
        return failure<DesktopUpdateInstallResult>(DesktopUpdateError::handoff_failed,
            text.isEmpty() ? QStringLiteral("Could not launch the update installer.") : text);
    }
    result.ok = true;
    result.launched = true;
    return result;
}

} // namespace vorlen::desktop
