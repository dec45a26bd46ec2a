/*
 * Sends the vault API's requests and turns each answer into a status, a network error, a text and
 * a body. Two routes lead out: send_json_request paces uploads, checks the stop flags and may use
 * a caller's exchange, while direct_request goes to the network manager and can stream a body into
 * a sink. Both build the request with native::build_session_request and hand the reply's headers
 * to adopt_rotated_cookie, so the next request sends the newer cookie. On the manager's route
 * wait_for_reply blocks the calling thread in a local event loop. Stop flags and an exchange take
 * effect for calls made after they are set.
 */
#include "desktop_client/vault/vault_client.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault/vault_client_p.h"
#include "native_client/session_cookie.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIODevice>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorlen::desktop::vault {

namespace {

// Given when the source change flag is already up before sending. Cancel and pause report the same
// status 0 and the same error code, so only the text tells a changed file from a canceled
// transfer.
const QString kStopText = QStringLiteral("The selected file changed and cannot be uploaded safely.");

// A request body that can be read once and never rewound. The network stack sends a request
// again when its connection closes before any answer; for a change of the vault that copy could
// be refused as already applied and hide that the first one was. Without a rewind the stack
// reports the lost answer instead.
class VaultClientOneShotBody : public QIODevice
{
public:
    explicit VaultClientOneShotBody(QByteArray bytes)
        : bytes_(std::move(bytes))
    {
        // The network layer reads only from a device that is already open, so the body is opened
        // before anyone can hand it over.
        open(QIODevice::ReadOnly);
    }
    // A sequential device has no seek position, which is why position_ keeps the offset here.
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override
    {
        // Counts the bytes not yet handed out plus those QIODevice has pulled into its own buffer.
        // With a 100 byte body fully buffered and 40 bytes read, this gives 0 + 60 = 60.
        return (bytes_.size() - position_) + QIODevice::bytesAvailable();
    }
    bool atEnd() const override { return position_ >= bytes_.size() && QIODevice::atEnd(); }

protected:
    qint64 readData(char *data, qint64 max_size) override
    {
        const qint64 count = std::min<qint64>(max_size, bytes_.size() - position_);
        // The end of the body is -1, while 0 answers a request for no bytes when some are left. An
        // empty body gives -1 at the first read.
        if (count <= 0)
            return position_ >= bytes_.size() ? -1 : 0;
        std::memcpy(data, bytes_.constData() + position_, static_cast<std::size_t>(count));
        position_ += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 position_ = 0;
};

// What one wait produced. timed_out is kept apart from the reply's error, because the abort after
// a time limit and the one after a raised stop leave the same error code. streamed without
// sink_complete means the sink got only part of a body that was cut off or too large.
struct WaitedReply
{
    QByteArray body;
    bool timed_out = false;
    bool oversize = false;
    int http_status = 0;
    bool streamed = false; // the body went to the sink
    bool sink_complete = false;
};

// 0 when no status line has arrived: the attribute is then an invalid QVariant, whose toInt() is
// 0. Callers read 0 as "no answer".
int reply_status(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Blocks until the reply finishes, the time limit ends, the stop flag rises or the body
// outgrows the limit; an unfinished reply is aborted and its body counts as empty. A wait that
// the thread's own stop ends (its event loops quit) aborts the reply the same way.
using StopFlags = std::vector<std::shared_ptr<std::atomic_bool>>;

// Null flags are skipped, so callers can pass their flags without checking which ones are set.
bool any_raised(const StopFlags &flags)
{
    return std::any_of(flags.begin(), flags.end(),
                       [](const auto &flag) { return flag && flag->load(); });
}

bool success_status(int status)
{
    return status >= 200 && status <= 299;
}

// The largest single read into a sink: 600 KiB waiting would go over as 256, 256 and 88 KiB.
constexpr qint64 kSinkPiece = 256 * 1024;
// What the network thread may hold of a body read into a sink before the sink has taken it.
// The network layer keeps several buffers of this size in flight at once while the sink is
// slower than the connection (a large snapshot's parse always is): at 4 MiB they held some
// 16-24 MiB of a large reply at the pass's busiest moment.
constexpr qint64 kSinkReadBuffer = 2 * kSinkPiece;

WaitedReply wait_for_reply(QNetworkReply *reply, int timeout_ms, const StopFlags &cancel,
                           qint64 body_limit = kVaultReplyBodyLimit,
                           VaultBodySink *sink = nullptr)
{
    WaitedReply waited;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QTimer poll;
    qint64 sunk = 0;
    // A success's body goes to the sink when there is one; the choice is made once, at the
    // first byte, so the sink sees the body whole or not at all.
    const auto to_sink = [&] {
        // A failure's body stays in waited.body even when there is a sink, because the caller
        // classifies the error from it.
        if (!waited.streamed && sink && sunk == 0 && waited.body.isEmpty()
            && success_status(reply_status(reply)))
            waited.streamed = true;
        return waited.streamed;
    };
    const auto taken = [&] { return waited.streamed ? sunk : qint64{waited.body.size()}; };
    // What has arrived goes straight into the body, up to one byte past the limit, with no
    // buffer of the limit's size made for each piece.
    const auto take_available = [&] {
        // The one byte past the limit is what makes an overrun visible. With a limit of 100, 90
        // taken and 50 waiting, room is 11, so 11 are read and the total of 101 fails the check in
        // the caller.
        const qint64 room = body_limit + 1 - taken();
        const qint64 count = std::min(room, reply->bytesAvailable());
        if (count <= 0)
            return;
        if (to_sink()) {
            // In pieces of a fixed size, so the sink's buffer stays small and in the cache
            // however much the network layer holds.
            for (qint64 left = count; left > 0;) {
                const qint64 piece = std::min(left, kSinkPiece);
                // Each reserve is followed by a commit, with 0 when the read fails, so the sink
                // learns how much of the piece was really filled.
                const qint64 got = reply->read(sink->reserve(piece), piece);
                sink->commit(std::max<qint64>(got, 0));
                if (got <= 0)
                    return;
                sunk += got;
                left -= got;
            }
            return;
        }
        const qsizetype before = waited.body.size();
        // The body is grown first so the read lands in place, then cut back to what came. Without
        // the second resize a short or failed read would leave uninitialized bytes at the end.
        waited.body.resize(before + count);
        const qint64 got = reply->read(waited.body.data() + before, count);
        waited.body.resize(before + std::max<qint64>(got, 0));
    };
    // Aborting an unfinished reply emits finished, which already quits the loop. The explicit quit
    // covers a reply that had finished before.
    const auto cut_off = [&] {
        if (!reply->isFinished())
            reply->abort();
        loop.quit();
    };
    // The loop is the context object of every connection here, so they all end with it. That
    // matters because the handlers capture this function's locals by reference and the reply
    // outlives the call.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The flag is set before the abort, since afterwards the reply's error alone could not tell a
    // time limit from a cancel.
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        waited.timed_out = true;
        cut_off();
    });
    // An announced length over the limit ends the request before its body is read. A reply that
    // announces none passes here and is caught by the count in the readyRead handler.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        waited.http_status = reply_status(reply);
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > body_limit) {
            waited.oversize = true;
            cut_off();
        } else if (sink && success_status(waited.http_status)) {
            if (announced.isValid())
                sink->expect(announced.toLongLong());
        } else if (announced.isValid() && announced.toLongLong() > waited.body.capacity()) {
            // One buffer of the announced size: growing by doubling would hold up to twice
            // a large listing while it is copied.
            waited.body.reserve(announced.toLongLong());
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // The body is discarded once it is known to be too large, so later pieces are not read.
        if (waited.oversize)
            return;
        take_available();
        if (taken() > body_limit) {
            waited.oversize = true;
            cut_off();
        }
    });
    // An atomic flag sends no signal, so a timer has to look at it every 10 ms. When all flags are
    // null the timer is not started and the thread is not woken for nothing.
    const bool watched = std::any_of(cancel.begin(), cancel.end(),
                                     [](const auto &flag) { return flag != nullptr; });
    if (watched) {
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (any_raised(cancel))
                cut_off();
        });
        poll.start();
    }
    // A zero or negative limit does not mean "no limit": the timer then fires as soon as the loop
    // runs.
    limit.start(std::max(timeout_ms, 0));
    // A reply that has already finished will not emit finished again, so entering the loop would
    // block until the time limit.
    if (!reply->isFinished() && !any_raised(cancel))
        loop.exec();
    // Also reached when a flag was up before the loop ran. The abort sets OperationCanceledError,
    // which the checks below use to drop the body.
    if (!reply->isFinished())
        reply->abort();
    // Picks up bytes that no readyRead handler has taken. A canceled reply is left out, as its
    // body is dropped anyway.
    if (!waited.oversize && reply->error() != QNetworkReply::OperationCanceledError
        && reply->isOpen()) {
        take_available();
        if (taken() > body_limit || reply->bytesAvailable() > 0)
            waited.oversize = true;
    }
    // A partial body must not reach the JSON parser or look like a short answer, so it is emptied.
    // Pieces already given to a sink cannot be taken back, so sink_complete stays false instead.
    if (waited.oversize || reply->error() == QNetworkReply::OperationCanceledError)
        waited.body.clear();
    else
        waited.sink_complete = waited.streamed;
    // The status noted when the headers came is kept if the reply no longer gives one.
    if (const int status = reply_status(reply); status != 0)
        waited.http_status = status;
    return waited;
}

QString reply_network_error_text(const QNetworkReply *reply, bool timed_out, int timeout_ms)
{
    // Checked first, because after the abort the reply's own text would speak of a cancel and not
    // of a timeout.
    if (timed_out)
        return QStringLiteral("Network timeout after %1 ms.").arg(timeout_ms);
    return reply->errorString();
}

// The address passes through diagnostic_endpoint before it is logged, and neither the body nor the
// cookie is among the values.
void log_request(const QString &operation, const QUrl &url, int status, int network_error,
                 bool timed_out, qint64 elapsed_ms)
{
    VF_LOG_INFO("desktop_vault http op={} endpoint={} status={} network_error={} timed_out={} "
                "elapsed_ms={}",
                operation, diagnostic_endpoint(url), status, network_error, timed_out,
                elapsed_ms);
}

// The address rule's refusal, reported as a transport failure: nothing was sent.
constexpr int kRefusedAddressError = QNetworkReply::ProtocolUnknownError;

} // namespace

// ---- pacer ----

VaultUploadApiPacer::VaultUploadApiPacer(int min_interval_ms, Clock clock, Wait wait)
    : min_interval_ms_(min_interval_ms > 0 ? min_interval_ms : 0)
    , clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
    , wait_(wait ? std::move(wait)
                 : Wait([](QWaitCondition &condition, QMutex &mutex, std::int64_t ms) {
                       condition.wait(&mutex, QDeadlineTimer(ms));
                   }))
{
}

// Takes the next free start time while holding the mutex. At an interval of 200, a call at 1000
// passes and sets 1200; one at 1050 waits 150, passes at 1200 and sets 1400. The first call passes
// at once, since next_allowed_ms_ starts at 0.
void VaultUploadApiPacer::wait()
{
    if (min_interval_ms_ == 0)
        return;
    QMutexLocker lock(&mutex_);
    std::int64_t now = clock_();
    while (now < next_allowed_ms_) {
        // Nothing signals the condition: each wait ends by its time and frees the mutex meanwhile.
        wait_(condition_, mutex_, std::min<std::int64_t>(next_allowed_ms_ - now, 60000));
        // The clock decides, not the wait: a wait can end early, and one longer than 60 seconds is
        // taken in parts.
        now = clock_();
    }
    // Counted from the actual start and not from the previous slot, so idle time earns no burst of
    // requests later.
    next_allowed_ms_ = now + min_interval_ms_;
}

// ---- free helpers of the frame ----

bool valid_vault_authorization_generation(const QString &generation)
{
    static const QString kMax = QStringLiteral("9223372036854775807");
    const qsizetype size = generation.size();
    // 19 digits is the length of the largest signed 64-bit number. A leading zero is refused,
    // which also rules out 0 itself. The length test comes first because front() needs a non-empty
    // string.
    if (size < 1 || size > 19 || generation.front() == QLatin1Char('0'))
        return false;
    for (const QChar c : generation) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    // Comparing as text equals comparing as numbers only at the same length. "99" would sort above
    // kMax, so shorter values pass by length alone, while "9223372036854775808" fails on its last
    // digit.
    return size < 19 || generation <= kMax;
}

QString vault_path_segment(const QString &id)
{
    // Encoding keeps an id within one path level: "a/b" becomes "a%2Fb". The encoded form is plain
    // ASCII, so reading it as Latin-1 loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(id.trimmed()));
}

bool vault_operation_is_paced(const QString &operation)
{
    // The names must equal the operation strings given to send_json_request. An upload call under
    // a name not listed here is sent without pacing.
    static const QStringList kPaced{
        QStringLiteral("prepare_upload"),
        QStringLiteral("refresh_upload"),
        QStringLiteral("complete_upload"),
        QStringLiteral("finalize_upload"),
        QStringLiteral("public_vault_intake_prepare_upload"),
        QStringLiteral("public_vault_intake_refresh_upload"),
        QStringLiteral("public_vault_intake_complete_upload"),
        QStringLiteral("public_vault_intake_finalize_upload"),
    };
    return kPaced.contains(operation);
}

QString vault_failure_sentence(const DesktopHttpFailure &failure, const QString &fallback)
{
    // send_json_request passes an empty fallback, so an unrecognized failure yields an empty text
    // there.
    return failure.kind == DesktopHttpFailureKind::Other ? fallback : failure.message;
}

bool compose_direct_reply(VaultResultHeader &header, const VaultReplyParts &reply,
                          VaultReplyShape shape, const QString &fallback, QJsonObject *object,
                          QJsonArray *array)
{
    header.http_status = reply.http_status;
    // Qt also reports an error for an answered failure such as a 404. Only an error with status 0
    // means no answer came; all else is judged by status and body.
    if (reply.network_error != 0 && reply.http_status == 0) {
        header.error = reply.network_text;
        return false;
    }
    // A body that is not JSON gives a null document, which is neither array nor object, so even a
    // 200 then ends as a failure.
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    const bool success = reply.http_status >= 200 && reply.http_status <= 299;
    bool usable = false;
    // An empty array is a valid answer, an empty object is not. The out value is also written for
    // a failed status whose body has the right shape, so callers must go by the return value.
    if (shape == VaultReplyShape::array) {
        usable = document.isArray();
        if (usable && array)
            *array = document.array();
    } else {
        usable = document.isObject() && !document.object().isEmpty();
        if (usable && object)
            *object = document.object();
    }
    if (success && usable) {
        header.ok = true;
        return true;
    }
    // Reached by a failed status and by a 2xx reply with an unusable body alike.
    const DesktopHttpFailure failure = classify_desktop_http_failure(
        reply.http_status, reply.body, reply.content_type, reply.cf_mitigated, fallback);
    header.error_code = native::service_error_token(failure.error_code);
    header.error_category = native::service_error_token(failure.error_category);
    header.error = vault_failure_sentence(failure, fallback);
    return false;
}

// ---- the client ----

VaultClient::VaultClient(VaultClientConfig config, QNetworkAccessManager *network,
                         QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , network_(network)
{
}

// A network manager belongs to the thread that created it, so an own one is made at the first
// request, on the thread that runs the job. A manager given by the caller is not owned here.
QNetworkAccessManager *VaultClient::network()
{
    if (!network_) {
        own_network_ = std::make_unique<QNetworkAccessManager>();
        network_ = own_network_.get();
    }
    return network_;
}

void VaultClient::adopt_rotated_cookie(const QList<std::pair<QByteArray, QByteArray>> &reply_headers)
{
    // Only this client's own replies: a manager shared with other clients finishes theirs too,
    // and a cookie another origin sets is not this session. Without a session there is nothing
    // to rotate, and an offered one is not taken up.
    if (config_.session_cookie.isEmpty())
        return;
    native::adopt_session_cookie_from_set_cookie_headers(
        reply_headers, &config_.session_cookie, config_.on_session_cookie_changed);
}

// An empty exchange brings back the network manager's route.
void VaultClient::set_api_exchange(VaultApiExchange exchange)
{
    api_exchange_ = std::move(exchange);
}

VaultClient::~VaultClient() = default;

QString VaultClient::session_cookie() const
{
    return config_.session_cookie;
}

void VaultClient::set_upload_source_change_stop(std::shared_ptr<std::atomic_bool> stop)
{
    upload_source_change_stop_ = std::move(stop);
}

// Both flags are replaced together; a null one is not watched.
void VaultClient::set_transfer_stop_flags(std::shared_ptr<std::atomic_bool> cancel,
                                          std::shared_ptr<std::atomic_bool> pause)
{
    transfer_cancel_stop_ = std::move(cancel);
    transfer_pause_stop_ = std::move(pause);
}

QUrl VaultClient::request_url(const QString &path) const
{
    return native::service_url_for_path(config_.api_base_url, QUrl(path, QUrl::TolerantMode));
}

void VaultClient::attach_common_headers(QNetworkRequest &request) const
{
    // build_session_request has set the cookie header from the held value, untrimmed.
    request.setRawHeader("Accept", "application/json");
    const QString release = config_.client_release.trimmed();
    if (!release.isEmpty())
        request.setRawHeader("X-VorlenFile-Client-Release", release.toUtf8());
}

// Each out pointer may be null. The body is returned for a failed status too, so the caller can
// still read the service's error from it. The text stays empty after a 2xx reply.
QByteArray VaultClient::send_json_request(const QString &operation, const QString &method,
                                          const QString &path, const QJsonObject &body,
                                          int *http_status, int *network_error, QString *error,
                                          const QString &authorization_generation,
                                          bool at_most_once)
{
    const auto report = [&](int status, int network, const QString &text) {
        if (http_status)
            *http_status = status;
        if (network_error)
            *network_error = network;
        if (error)
            *error = text;
    };
    // Pacing comes before the stop checks, so a flag raised while the request waited for its turn
    // still keeps it from being sent.
    if (config_.upload_api_pacer && vault_operation_is_paced(operation))
        config_.upload_api_pacer->wait();

    const QUrl url = request_url(path);
    // A raised stop sends nothing and logs nothing, whatever the operation.
    if (upload_source_change_stop_ && upload_source_change_stop_->load()) {
        report(0, QNetworkReply::OperationCanceledError, kStopText);
        return QByteArray();
    }
    if (any_raised({transfer_cancel_stop_, transfer_pause_stop_})) {
        report(0, QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        return QByteArray();
    }
    std::optional<QNetworkRequest> request
        = native::build_session_request(url, config_.session_cookie, config_.allow_local_http);
    if (!request) {
        log_request(operation, url, 0, kRefusedAddressError, false, 0);
        report(0, kRefusedAddressError, native::session_request_refused_message());
        return QByteArray();
    }
    attach_common_headers(*request);
    // A generation given for this call wins over the configured one. If the chosen value is not
    // valid, the header is left out and the request still goes out.
    const QString generation = authorization_generation.isEmpty()
        ? config_.authorization_generation
        : authorization_generation;
    if (valid_vault_authorization_generation(generation))
        request->setRawHeader("X-VorlenFile-Vault-Authorization-Generation", generation.toUtf8());
    request->setRawHeader("Content-Type", "application/json");
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);

    QElapsedTimer elapsed;
    elapsed.start();
    const QString verb = method.toUpper();
    if (api_exchange_) {
        // The verb is sent as given only when at_most_once is set. Otherwise anything but GET,
        // DELETE and PUT becomes POST, as in the manager's branches below.
        VaultApiExchangeRequest direct;
        // The verbs the manager's path would send.
        direct.method = verb == QLatin1String("GET") ? QByteArrayLiteral("GET")
            : at_most_once                           ? verb.toLatin1()
            : verb == QLatin1String("DELETE")        ? QByteArrayLiteral("DELETE")
            : verb == QLatin1String("PUT")           ? QByteArrayLiteral("PUT")
                                                     : QByteArrayLiteral("POST");
        direct.url = url;
        for (const QByteArray &name : request->rawHeaderList())
            direct.headers.append({name, request->rawHeader(name)});
        // What the manager names itself with, so a service's screening sees the same caller.
        if (!request->hasRawHeader("User-Agent"))
            direct.headers.append({QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Mozilla/5.0")});
        if (direct.method != "GET")
            direct.body = payload;
        direct.timeout_ms = config_.timeout_ms;
        direct.repeatable = !at_most_once;
        direct.body_limit = kVaultReplyBodyLimit;
        // Raw pointers, some possibly null. This client's shared pointers keep the flags alive
        // during the call, so they must not be used after it returns.
        direct.stops = {upload_source_change_stop_.get(), transfer_cancel_stop_.get(),
                        transfer_pause_stop_.get()};
        const VaultApiExchangeReply reply = api_exchange_(direct);
        adopt_rotated_cookie(reply.headers);
        log_request(operation, url, reply.http_status, reply.network_error, reply.timed_out,
                    elapsed.elapsed());
        QString text;
        // Three cases: no answer gives the timeout or network text, an answer outside 2xx gives
        // the classified sentence, and a 2xx leaves the text empty.
        if (reply.network_error != 0 && reply.http_status == 0) {
            text = reply.timed_out
                ? QStringLiteral("Network timeout after %1 ms.").arg(config_.timeout_ms)
                : reply.network_text;
        } else if (!success_status(reply.http_status)) {
            const auto header = [&](QByteArrayView name) {
                // Header names are compared without regard to case, as HTTP requires. The first
                // match counts, and a missing header gives an empty value.
                for (const auto &[key, value] : reply.headers) {
                    if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
                        return value;
                }
                return QByteArray();
            };
            const DesktopHttpFailure failure = classify_desktop_http_failure(
                reply.http_status, reply.body, header("Content-Type"), header("cf-mitigated"),
                QString());
            // This form of the classifier gets bytes and not a reply, so the failure's log line is
            // written here.
            log_desktop_http_failure(failure, reply.http_status, url);
            text = vault_failure_sentence(failure, QString());
        }
        report(reply.http_status, reply.network_error, text);
        return reply.body;
    }
    QNetworkReply *reply = nullptr;
    if (verb == QLatin1String("GET")) {
        reply = network()->get(*request);
    } else if (at_most_once) {
        auto *once = new VaultClientOneShotBody(payload);
        request->setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        // With buffering off, Qt needs the length of a sequential body stated in advance, since it
        // cannot measure it.
        request->setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
        reply = network()->sendCustomRequest(*request, verb.toLatin1(), once);
        // The body is read while the reply is in progress, so it must live as long as the reply.
        // As its child it is freed with it.
        once->setParent(reply);
    } else if (verb == QLatin1String("DELETE")) {
        // Qt's deleteResource takes no body, so a DELETE with a payload has to go as a custom
        // request.
        reply = network()->sendCustomRequest(*request, "DELETE", payload);
    } else if (verb == QLatin1String("PUT")) {
        reply = network()->put(*request, payload);
    } else {
        reply = network()->post(*request, payload);
    }

    const WaitedReply waited = wait_for_reply(
        reply, config_.timeout_ms,
        {upload_source_change_stop_, transfer_cancel_stop_, transfer_pause_stop_});
    adopt_rotated_cookie(reply->rawHeaderPairs());
    const int status = waited.http_status;
    const int network = static_cast<int>(reply->error());
    log_request(operation, url, status, network, waited.timed_out, elapsed.elapsed());
    QString text;
    if (network != 0 && status == 0) {
        text = reply_network_error_text(reply, waited.timed_out, config_.timeout_ms);
    } else if (status < 200 || status > 299) {
        const DesktopHttpFailure failure
            = classify_desktop_http_failure(reply, waited.body, QString());
        text = vault_failure_sentence(failure, QString());
    }
    report(status, network, text);
    // The reply may still have events pending, so it is deleted through the event loop and not at
    // once.
    reply->deleteLater();
    return waited.body;
}

// The object pointer must not be null. It is emptied before the reply is read, so an earlier
// answer cannot survive a failed call.
bool VaultClient::send_for_object(VaultResultHeader &header, const QString &operation,
                                  const QString &path, const QJsonObject &body,
                                  const QString &fallback, QJsonObject *object,
                                  const QString &authorization_generation)
{
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray reply = send_json_request(operation, QStringLiteral("POST"), path, body,
                                               &status, &network, &text, authorization_generation);
    *object = QJsonObject();
    compose_json_reply(header, status, network, text, reply, fallback,
                       [object](const QJsonObject &o) { *object = o; });
    return header.ok;
}

VaultReplyParts VaultClient::direct_request(const QString &operation, const QByteArray &verb,
                                            const QUrl &url, const QJsonObject *body)
{
    // VaultDirectOptions is only forward-declared in the header, which therefore cannot give it as
    // a default argument; this overload does so instead.
    return direct_request(operation, verb, url, body, VaultDirectOptions());
}

// Always uses the network manager, even when an exchange is set, and watches only the cancel flag
// in the options. The verb is compared as written, so it must be in upper case to match.
VaultReplyParts VaultClient::direct_request(const QString &operation, const QByteArray &verb,
                                            const QUrl &url, const QJsonObject *body,
                                            const VaultDirectOptions &options)
{
    VaultReplyParts parts;
    std::optional<QNetworkRequest> request
        = native::build_session_request(url, config_.session_cookie, config_.allow_local_http);
    if (!request) {
        log_request(operation, url, 0, kRefusedAddressError, false, 0);
        parts.network_error = kRefusedAddressError;
        parts.network_text = native::session_request_refused_message();
        return parts;
    }
    attach_common_headers(*request);
    if (options.no_cache) {
        // Neither a cache on the way nor the network layer's own may answer or keep the reply.
        request->setRawHeader("Cache-Control", "no-cache, no-store, max-age=0");
        request->setRawHeader("Pragma", "no-cache");
        request->setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                              QNetworkRequest::AlwaysNetwork);
        request->setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    }
    QByteArray payload;
    // A raw body wins over a JSON one. With neither, the payload is empty and no content type is
    // set.
    if (options.raw_body) {
        request->setRawHeader("Content-Type", options.raw_content_type);
        payload = *options.raw_body;
    } else if (body) {
        request->setRawHeader("Content-Type", "application/json");
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkReply *reply = verb == "GET" ? network()->get(*request)
        : verb == "POST"                   ? network()->post(*request, payload)
        : verb == "PUT"                    ? network()->put(*request, payload)
                                           : network()->sendCustomRequest(*request, verb, payload);
    // Qt's read buffer has no limit by default, so a slow sink would let the whole body pile up in
    // memory. It is set before the wait starts to read.
    if (options.sink)
        reply->setReadBufferSize(kSinkReadBuffer);
    const WaitedReply waited = wait_for_reply(reply, config_.timeout_ms, {options.cancel},
                                              options.body_limit, options.sink);
    adopt_rotated_cookie(reply->rawHeaderPairs());
    parts.http_status = waited.http_status;
    parts.timed_out = waited.timed_out;
    parts.network_error = static_cast<int>(reply->error());
    log_request(operation, url, parts.http_status, parts.network_error, waited.timed_out,
                elapsed.elapsed());
    // Filled under the same condition that compose_direct_reply tests, so its "no answer" case has
    // a text to show.
    if (parts.network_error != 0 && parts.http_status == 0)
        parts.network_text = reply_network_error_text(reply, waited.timed_out, config_.timeout_ms);
    // Empty when the body went to the sink; the caller then goes by streamed and sink_complete.
    parts.body = waited.body;
    parts.streamed = waited.streamed;
    parts.sink_complete = waited.sink_complete;
    parts.content_type = reply->rawHeader("Content-Type");
    parts.cf_mitigated = reply->rawHeader("cf-mitigated");
    // Called only for the log entry. The sentence for the user is made later from these parts,
    // when the caller's fallback is known.
    if (parts.http_status < 200 || parts.http_status > 299)
        (void)classify_desktop_http_failure(reply, parts.body, QString()); // its own log line
    reply->deleteLater();
    return parts;
}

} // namespace vorlen::desktop::vault
