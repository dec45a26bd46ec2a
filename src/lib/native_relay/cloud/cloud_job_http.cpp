#include "native_relay/cloud/cloud_job_http.h"

#include "native_client/session_cookie.h"
#include "native_relay/governor/transfer_resources.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace vorlen::native {

namespace {

// What a retired reply kept alive, released payload first, then the job, then the funding, so
// the outstanding count drops only after everything else is gone.
struct Custody
{
    std::shared_ptr<void> job;
    std::shared_ptr<void> payload;
    std::shared_ptr<CloudJobHttp::SendBodyOwnership> funding;

    ~Custody()
    {
        payload.reset();
        job.reset();
        funding.reset();
    }
};

// Deleted on a later turn of the job's event loop: never inside the reply's own signals.
class ReplyDisposer : public QObject
{
public:
    ReplyDisposer(QNetworkReply *reply, std::shared_ptr<Custody> custody,
                  std::weak_ptr<TransferResources> governor)
        : reply_(reply)
        , custody_(std::move(custody))
        , governor_(std::move(governor))
    {
    }

    ~ReplyDisposer() override
    {
        delete reply_.data();
        custody_.reset();
        if (auto governor = governor_.lock())
            QMetaObject::invokeMethod(governor.get(), &TransferResources::capacityChanged,
                                      Qt::QueuedConnection);
    }

private:
    QPointer<QNetworkReply> reply_;
    std::shared_ptr<Custody> custody_;
    std::weak_ptr<TransferResources> governor_;
};

} // namespace

CloudJobHttp::SendBodyOwnership::SendBodyOwnership(
    std::shared_ptr<std::atomic<std::uint64_t>> counter_,
    std::shared_ptr<TransferMemoryReservation> reservation_,
    std::shared_ptr<CloudSegmentScheduler::Lease> lease_)
    : counter(std::move(counter_))
    , reservation(std::move(reservation_))
    , lease(std::move(lease_))
{
    if (counter)
        counter->fetch_add(1);
}

CloudJobHttp::SendBodyOwnership::~SendBodyOwnership()
{
    reservation.reset();
    lease.reset();
    if (counter)
        counter->fetch_sub(1);
    counter.reset();
}

CloudJobHttp::CloudJobHttp(QObject *context)
    : outstanding_bodies(std::make_shared<std::atomic<std::uint64_t>>(0))
    , network(std::make_unique<QNetworkAccessManager>())
    , context_(context)
{
    // Every request sets the same policy again; this covers one built elsewhere.
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    response_timer.setSingleShot(true);
}

CloudJobHttp::~CloudJobHttp() = default;

QUrl CloudJobHttp::api(const QString &path) const
{
    return service_url_for_path(api_origin, QUrl(path));
}

bool CloudJobHttp::headers(QNetworkRequest &request, bool cookie) const
{
    std::optional<QNetworkRequest> built;
    if (cookie) {
        built = build_session_request(request.url(), session_cookie, false);
    } else {
        // The receive side's bearer form never carries the session cookie.
        built = build_session_request(request.url(), QString(), false);
        if (built)
            built->setRawHeader("Authorization", "Bearer " + receive_session_token.toUtf8());
    }
    if (!built)
        return false;
    // Keep what the caller set (content type, raw headers of its own) on top of the policies.
    for (const QByteArray &name : request.rawHeaderList()) {
        if (name.compare("Cookie", Qt::CaseInsensitive) == 0
            || name.compare("Authorization", Qt::CaseInsensitive) == 0)
            continue;
        built->setRawHeader(name, request.rawHeader(name));
    }
    const QVariant type = request.header(QNetworkRequest::ContentTypeHeader);
    if (type.isValid())
        built->setHeader(QNetworkRequest::ContentTypeHeader, type);
    built->setRawHeader("Accept", "application/json");
    request = *built;
    return true;
}

void CloudJobHttp::fund_reply(QNetworkReply *target,
                              const std::shared_ptr<TransferMemoryReservation> &reservation)
{
    if (target == nullptr)
        return;
    auto ownership = std::make_shared<SendBodyOwnership>(outstanding_bodies, reservation, nullptr);
    // A reply keeps its first funding; the second ownership undoes its count as it goes.
    reply_funding.emplace(target, std::move(ownership));
}

bool CloudJobHttp::append_within_limit(QNetworkReply *source)
{
    const QByteArray bytes = source->readAll();
    if (bytes.size() > response_limit - response_body.size()) {
        response_overflow = true;
        return false;
    }
    response_body.append(bytes);
    return true;
}

void CloudJobHttp::begin_response(QNetworkReply *target, qint64 limit, int deadline_ms)
{
    response_body.clear();
    response_limit = limit;
    response_overflow = limit < 0;
    // Qt reads a buffer size of 0 as unbounded: a negative limit still gets one byte.
    target->setReadBufferSize(std::max<qint64>(limit, 0) + 1);

    response_timer.stop();
    response_timer.setSingleShot(true);
    QObject::disconnect(&response_timer, nullptr, nullptr, nullptr);
    QPointer<QNetworkReply> armed(target);
    QObject::connect(&response_timer, &QTimer::timeout, context_,
                     [this, armed]() { expire_response(armed.data()); });
    QObject::connect(target, &QNetworkReply::readyRead, target, [this, target]() {
        if (reply.data() != target)
            return;
        // Nothing is kept once the body is over its limit (or no body is wanted at all).
        if (response_overflow || !append_within_limit(target))
            target->abort();
    });
    response_timer.start(std::max(deadline_ms, 0));
}

void CloudJobHttp::expire_response(QNetworkReply *armed_for)
{
    if (armed_for != nullptr && reply.data() == armed_for)
        armed_for->abort();
}

bool CloudJobHttp::finish_response(QNetworkReply *target)
{
    if (target == nullptr || reply.data() != target)
        return false;
    response_timer.stop();
    if (!response_overflow && target->isOpen() && !append_within_limit(target))
        return false;
    return !response_overflow;
}

void CloudJobHttp::retire_reply(CloudJobHttp &http, std::shared_ptr<void> owner,
                                QNetworkReply *target, std::shared_ptr<void> payload)
{
    const auto found = http.reply_funding.find(target);
    if (found == http.reply_funding.end())
        return;
    auto custody = std::make_shared<Custody>();
    custody->job = std::move(owner);
    custody->payload = std::move(payload);
    custody->funding = found->second;
    http.reply_funding.erase(found);
    auto *disposer = new ReplyDisposer(target, std::move(custody), http.resources);
    target->setParent(nullptr);
    // A zero-delay timer, not deleteLater: a deferred delete waits for the event loop level it
    // was posted from, so a reply retired outside any loop would stay counted.
    QTimer::singleShot(0, disposer, [disposer]() { delete disposer; });
}

bool adopt_session_cookie_from_reply(QNetworkReply *reply, QString *held,
                                     const std::function<void(const QString &)> &rotated)
{
    if (reply == nullptr)
        return false;
    return adopt_session_cookie_from_set_cookie_headers(reply->rawHeaderPairs(), held, rotated);
}

} // namespace vorlen::native
