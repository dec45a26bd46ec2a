/*
 * Serves an in-memory HTTP sign-in service with one listener per region, all sharing one State and
 * one relay broker. A request enters through DevHttpListener, is copied into a DevRequest by
 * handle(), and goes either to control() for paths under /__dev/ or, after a queued fault is
 * looked up, to dispatch(), whose DevReply send() writes out. Faults can replace, damage, delay or
 * hold that reply, and held_ keeps the connections that are still owed bytes. State is guarded by
 * mutex_: functions ending in _locked expect the caller to hold it, while the broker is reached by
 * hopping to the service's own thread. start() has to succeed before the broker calls are used,
 * because it creates the broker.
 */
#include "devservice/dev_service.h"
#include "devservice/dev_relay_broker.h"
#include "devservice/dev_service_product.h"
#include "devservice/dev_service_relay.h"
#include "devservice/dev_service_reply.h"

#include <QAbstractHttpServer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <optional>

namespace vorlen::devservice {

namespace {

// Lifetimes are in seconds, the unit of State::now(). A deadline is the creation time plus the
// lifetime, and reaching it already counts as expired: a desktop challenge made at 1000 is refused
// from 1600 on.
constexpr std::int64_t kDesktopChallengeLifetime = 600;
constexpr std::int64_t kNativeChallengeLifetime = 300;
constexpr std::int64_t kMfaChallengeLifetime = 300;
// Applies with and without remember_me; that flag changes the cookie header, not how long the
// server accepts the session.
constexpr std::int64_t kSessionLifetime = 30 * 24 * 3600;

// Returns the first vf_sid value found across the Cookie headers, or nullopt when there is none.
std::optional<QString> session_cookie_of(const DevRequest &request)
{
    const QList<QByteArray> values = request.header_values("Cookie");
    for (const QByteArray &value : values) {
        for (const QByteArray &part : value.split(';')) {
            // Cookies are separated by "; ", so splitting "a=1; vf_sid=abc" at the semicolon
            // leaves " vf_sid=abc". Without the trim the prefix test would miss it.
            const QByteArray trimmed = part.trimmed();
            if (trimmed.startsWith("vf_sid="))
                return QString::fromUtf8(trimmed.mid(7));
        }
    }
    return std::nullopt;
}

// Turns a code verifier into the form a client sends as code_challenge: the 32 hash bytes as
// URL-safe base64 without padding, which is 43 characters. The native challenge route checks for
// that same length.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// Header names are compared without regard to case, and repeated headers keep their order. An
// absent header gives an empty list.
QList<QByteArray> DevRequest::header_values(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

// Bridges Qt's abstract server to DevService: plain requests go to handle(), upgraded sockets to
// the relay broker. It carries the region code, which is how the shared service knows where a
// request arrived.
class DevHttpListener : public QAbstractHttpServer
{
public:
    DevHttpListener(DevService *service, QString region)
        : service_(service)
        , region_(std::move(region))
    {
        // Always connected: without a receiver the server drops every upgrade.
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
            // One signal may find several upgrades waiting, so the queue is drained rather than
            // read once.
            while (hasPendingWebSocketConnections()) {
                std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
                if (socket && service_->relay_broker())
                    service_->relay_broker()->accept(socket.release(), authority_, connection_of(*socket));
            }
        });
    }

    QString region() const { return region_; }

    // The TCP connection under an upgraded socket, which the server keeps as its own child.
    QAbstractSocket *connection_of(const QWebSocket &socket) const
    {
        for (QTcpSocket *tcp : findChildren<QTcpSocket *>()) {
            // Local port, peer port and peer address together tell this connection from others on
            // the same listener; one client may have several open, which differ in the peer port.
            if (tcp->localPort() == socket.localPort() && tcp->peerPort() == socket.peerPort()
                && tcp->peerAddress() == socket.peerAddress())
                return tcp;
        }
        return nullptr;
    }

    // Set after listen(), because with a requested port of 0 the real port is not known earlier.
    void set_authority(const QString &authority) { authority_ = authority; }

protected:
    // Returning true tells the server that the request is taken, even when handle() has written
    // nothing yet and keeps the connection for later.
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        service_->handle(region_, request, socket);
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override { }

public:
    // makeResponder() is a protected member of the Qt base class, so this wrapper is what lets
    // DevService write to the socket itself.
    static QHttpServerResponder responder(const QHttpServerRequest &request, QTcpSocket *socket)
    {
        return makeResponder(request, socket);
    }

private:
    DevService *service_;
    QString region_;
    QString authority_;
};

// A connection whose reply may be unfinished. It is shared between handle(), held_ and the delay
// timer, so the responder lives until the last of them is done. An entry with neither rest nor
// pending is stalled or delayed, and release_held() leaves it alone.
struct DevService::Held
{
    // Becomes null when Qt deletes the socket, which is how send() and release_held() notice that
    // the client has gone.
    QPointer<QTcpSocket> socket;
    // Non-null means the reply may still be written to; send() resets it once nothing remains in
    // rest.
    std::unique_ptr<QHttpServerResponder> responder;
    QByteArray rest; // body bytes still to send after release_held()
    std::optional<DevReply> pending; // a whole reply sent by release_held()
};

// The data behind the service, shared by the listeners of all regions. Its methods take no lock,
// so callers hold mutex_. Several of them hand out pointers into a QHash, which an insert or
// removal in the same hash can invalidate.
struct DevService::State
{
    // Covers both the desktop and the native flow, told apart by the native flag so that an id
    // from one is not accepted by the other. The usual path is pending, verified, consumed.
    struct Challenge
    {
        bool native = false;
        QString purpose; // native only: "registration" or "login"
        QString region; // a challenge is valid only where it was created
        QString code_challenge;
        // Stored status; expiry is not written here but worked out by effective_status(), so
        // decisions should go through that method.
        QString status = QStringLiteral("pending");
        std::int64_t expires_at = 0;
    };
    // Remembers a sign-in that passed the password but still owes a second factor. remember_me is
    // kept because the form that carried it is gone by the time the code arrives.
    struct MfaChallenge
    {
        QString guid;
        QString region;
        bool remember_me = false;
        std::int64_t expires_at = 0;
    };
    struct Session
    {
        QString guid;
        QString region;
        bool persistent = false;
        std::int64_t expires_at = 0;
        // Starts as the opening time and moves when the cookie is replaced; expires_at stays as it
        // was.
        std::int64_t rotated_at = 0;
    };
    struct Account
    {
        DevAccount data;
        // The latest 30-second step whose code was accepted. The start value of -1 lies below the
        // steps of present-day time, so a fresh account can use the current code.
        std::int64_t last_totp_step = -1;
    };

    // Upper-case codes in the order given to start(). The first is the default for accounts and
    // calls that name no region.
    QStringList regions;
    QHash<QString, QUrl> base_urls;
    QHash<QString, Account> accounts; // by guid
    QHash<QString, Challenge> challenges;
    QHash<QString, MfaChallenge> mfa_challenges;
    QHash<QString, Session> sessions; // by cookie
    // Keyed by percent-encoded path without query or region; each list is used from the front, one
    // fault per request.
    QHash<QString, QList<DevFault>> faults;
    QList<DevRequest> log;
    bool require_desktop_login_challenge = true;
    QSet<QString> verify_next_challenge; // regions

    // Time source for expiry, rotation and one-time codes. set_clock() replaces it, so that time
    // can be moved without waiting.
    std::function<std::int64_t()> now = [] { return QDateTime::currentSecsSinceEpoch(); };

    Account *account_by_login(const QString &identifier)
    {
        const QString wanted = identifier.trimmed().toLower();
        for (auto &account : accounts) {
            if (account.data.username.toLower() == wanted || account.data.email.toLower() == wanted)
                return &account;
        }
        return nullptr;
    }

    // Time turns just pending and verified into expired. A consumed challenge, or one given
    // another status through set_challenge_status(), keeps reporting that status after its
    // deadline.
    QString effective_status(const Challenge &challenge) const
    {
        if ((challenge.status == QLatin1String("pending")
                || challenge.status == QLatin1String("verified"))
            && now() >= challenge.expires_at)
            return QStringLiteral("expired");
        return challenge.status;
    }

    // An account without a home belongs to the first region. That reads the front of the list, so
    // a region must have been registered by start().
    QString home_region(const Account &account) const
    {
        return account.data.home_vertical.isEmpty() ? regions.front() : account.data.home_vertical;
    }

    // Tells the client where the account lives and where it is talking now. Both sign-in success
    // and the wrong-region refusal build on it, so the two carry the same routing fields.
    QJsonObject routing(const Account &account, const QString &current_region) const
    {
        const QString home = home_region(account);
        return {
            { QStringLiteral("global_account_guid"), account.data.global_account_guid },
            { QStringLiteral("home_vertical"), home },
            { QStringLiteral("home_app_host"),
                base_urls.value(home).toString(QUrl::StripTrailingSlash) },
            { QStringLiteral("home_vertical_display_name"), QStringLiteral("Region %1").arg(home) },
            { QStringLiteral("current_vertical"), current_region },
        };
    }

    QJsonObject web_session(const Session &session) const
    {
        return { { QStringLiteral("persistent"), session.persistent },
            { QStringLiteral("expires_at"), static_cast<qint64>(session.expires_at) },
            { QStringLiteral("rotated_at"), static_cast<qint64>(session.rotated_at) } };
    }

    // A new session: the cookie and its Set-Cookie header value.
    std::pair<QString, QByteArray> open_session(
        const QString &guid, const QString &region, bool persistent)
    {
        const QString cookie = random_token(32);
        // The expiry is set even for a non-persistent session: the browser forgets that cookie on
        // closing, but the server would still honour it for the full lifetime.
        Session session { guid, region, persistent, now() + kSessionLifetime, now() };
        sessions.insert(cookie, session);
        return { cookie, set_cookie_header(cookie, session) };
    }

    // Without Max-Age the browser treats this as a session cookie. With it, the value is the time
    // left, so a replaced cookie gains nothing: opened at 1000 and rewritten at 2000, it gets
    // 2593000 - 2000 = 2591000 seconds.
    QByteArray set_cookie_header(const QString &cookie, const Session &session) const
    {
        QByteArray header = "vf_sid=" + cookie.toUtf8() + "; Path=/; HttpOnly; SameSite=Lax";
        if (session.persistent)
            header += "; Max-Age=" + QByteArray::number(session.expires_at - now());
        return header;
    }

    // Looks up the request's session and drops it if its time is up, so a call can change sessions
    // even when it returns null. cookie_out is written just on success. The pointer is good until
    // sessions is next modified.
    Session *valid_session(const DevRequest &request, QString *cookie_out = nullptr)
    {
        const auto cookie = session_cookie_of(request);
        if (!cookie)
            return nullptr;
        auto it = sessions.find(*cookie);
        if (it == sessions.end())
            return nullptr;
        if (now() >= it->expires_at) {
            sessions.erase(it);
            return nullptr;
        }
        if (cookie_out)
            *cookie_out = *cookie;
        return &*it;
    }
};

DevService::DevService(QObject *parent)
    : QObject(parent)
    , state_(std::make_unique<State>())
    , product_(std::make_unique<Product>())
    , relay_(std::make_unique<Relay>())
{
}

// The listeners go first because their upgrade handler reaches the broker through relay_broker();
// dropping them stops new sockets before the broker disappears.
DevService::~DevService()
{
    listeners_.clear();
    broker_.reset();
}

// Runs fn on the thread that owns the service and returns when it has finished, which is why
// callers may capture locals by reference. On that thread it calls directly, since a blocking
// queued call to oneself would deadlock. From elsewhere the service thread needs a running event
// loop, and the caller must not hold mutex_, which that thread may be waiting for.
void DevService::on_service_thread(const std::function<void()> &fn) const
{
    if (QThread::currentThread() == thread())
        fn();
    else
        QMetaObject::invokeMethod(const_cast<DevService *>(this), fn, Qt::BlockingQueuedConnection);
}

// Like the other broker wrappers below, this needs a broker created by start() and takes no
// mutex_, relying on the thread hop to keep broker access on one thread.
void DevService::set_relay_broker_settings(const DevRelayBrokerSettings &settings)
{
    on_service_thread([this, settings] { broker_->set_settings(settings); });
}

DevRelayBrokerSettings DevService::relay_broker_settings()
{
    DevRelayBrokerSettings settings;
    on_service_thread([&] { settings = broker_->settings(); });
    return settings;
}

void DevService::add_relay_fault(const DevRelaySocketFault &fault)
{
    on_service_thread([this, fault] { broker_->add_fault(fault); });
}

void DevService::release_relay()
{
    on_service_thread([this] { broker_->release(); });
}

QJsonObject DevService::relay_transfer(const QString &transfer_id) const
{
    QJsonObject state;
    on_service_thread([&] { state = broker_->transfer_state(transfer_id); });
    return state;
}

QJsonArray DevService::relay_upgrades() const
{
    QJsonArray upgrades;
    on_service_thread([&] { upgrades = broker_->upgrades(); });
    return upgrades;
}

QJsonArray DevService::relay_log(const QString &transfer_id) const
{
    QJsonArray log;
    on_service_thread([&] { log = broker_->log(transfer_id); });
    return log;
}

// Opens one listener per region and fills regions and base_urls as it goes. Call it on the
// service's thread, where the listeners and the broker are created. Returns false for an empty
// list or when a port cannot be opened.
bool DevService::start(const QStringList &regions, const QHostAddress &address, quint16 first_port)
{
    QMutexLocker lock(&mutex_);
    if (regions.isEmpty())
        return false;
    // One broker behind every listener, on this thread like the listeners' socket servers.
    broker_ = std::make_unique<DevRelayBroker>(
        [this](const QString &transfer_id, const QString &token, std::int64_t now) {
            // The lambda takes mutex_ itself, as the session view reads State; the clock callback
            // below does the same.
            QMutexLocker relay_lock(&mutex_);
            return relay_session_view_locked(transfer_id, token, now);
        },
        [this](const QString &transfer_id, const QString &event) {
            // "complete" ends the transfer, "streaming" sets the streaming flag, and another event
            // name clears it.
            if (event == QLatin1String("complete"))
                set_relay_transfer_complete(transfer_id);
            else
                set_relay_transfer_streaming(transfer_id, event == QLatin1String("streaming"));
        },
        [this] {
            QMutexLocker relay_lock(&mutex_);
            return state_->now();
        });
    for (int i = 0; i < regions.size(); ++i) {
        // Region codes are normalised here, and lookups elsewhere use the same trim and upper
        // case, so " eu " and "EU" name the same region.
        const QString code = regions.at(i).trimmed().toUpper();
        auto listener = std::make_unique<DevHttpListener>(this, code);
        // Port 0 lets the system pick a free port for each listener. Otherwise ports run upwards:
        // first_port 8080 with three regions gives 8080, 8081 and 8082.
        const quint16 wanted = first_port == 0 ? 0 : static_cast<quint16>(first_port + i);
        const quint16 port = listener->listen(address, wanted);
        if (port == 0)
            return false;
        // The bound port goes into both the authority and the base URL, so clients get a usable
        // address even when port 0 was asked for.
        listener->set_authority(QStringLiteral("%1:%2").arg(address.toString()).arg(port));
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(address.toString());
        url.setPort(port);
        state_->regions.append(code);
        state_->base_urls.insert(code, url);
        listeners_.push_back(std::move(listener));
    }
    return true;
}

QUrl DevService::base_url(const QString &region) const
{
    QMutexLocker lock(&mutex_);
    return base_url_locked(region);
}

// For callers that already hold mutex_. An empty region means the first one; an unknown region, or
// a service without regions, gives an empty URL.
QUrl DevService::base_url_locked(const QString &region) const
{
    if (state_->regions.isEmpty())
        return {};
    return state_->base_urls.value(
        region.isEmpty() ? state_->regions.front() : region.trimmed().toUpper());
}

QStringList DevService::regions() const
{
    QMutexLocker lock(&mutex_);
    return state_->regions;
}

// Stores the account under its guid, making one up if none is given. Adding a guid that exists
// replaces the account and forgets its last used one-time step.
QString DevService::add_account(const DevAccount &account)
{
    QMutexLocker lock(&mutex_);
    State::Account entry { account, -1 };
    if (entry.data.global_account_guid.isEmpty())
        entry.data.global_account_guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Must match the codes start() stored, since sign-in compares the home with the listener's
    // region as plain text.
    entry.data.home_vertical = entry.data.home_vertical.trimmed().toUpper();
    state_->accounts.insert(entry.data.global_account_guid, entry);
    return entry.data.global_account_guid;
}

// Returns the number of sessions ended, where 0 is a known account with none and -1 an unknown
// one. control() turns the negative value into a 404.
qint64 DevService::end_sessions(const QString &username)
{
    QMutexLocker lock(&mutex_);
    const QString guid = account_guid_locked(username);
    return guid.isEmpty() ? -1 : end_account_sessions_locked(guid);
}

bool DevService::set_email_verified(const QString &username, bool verified)
{
    QMutexLocker lock(&mutex_);
    State::Account *account = state_->account_by_login(username);
    if (!account)
        return false;
    account->data.email_verified = verified;
    return true;
}

// The text is stored as given. Sign-in proceeds just on "verified", and that status still expires
// at the challenge's deadline.
bool DevService::set_challenge_status(const QString &challenge_id, const QString &status)
{
    QMutexLocker lock(&mutex_);
    auto it = state_->challenges.find(challenge_id);
    if (it == state_->challenges.end())
        return false;
    it->status = status;
    return true;
}

void DevService::set_require_desktop_login_challenge(bool required)
{
    QMutexLocker lock(&mutex_);
    state_->require_desktop_login_challenge = required;
}

// A one-time mark per region: the next desktop challenge created there starts as verified and
// clears it. Marks do not add up, so two calls before that challenge count as one.
void DevService::verify_next_desktop_challenge(const QString &region)
{
    QMutexLocker lock(&mutex_);
    state_->verify_next_challenge.insert(
        region.trimmed().isEmpty() ? state_->regions.value(0) : region.trimmed().toUpper());
}

// Faults for one path form a queue, so two entries affect the next two requests to it, whichever
// region they reach. Requests under /__dev/ and WebSocket upgrades are handled before the lookup
// and use none up.
void DevService::queue_fault(const QString &path, const DevFault &fault)
{
    QMutexLocker lock(&mutex_);
    state_->faults[path].append(fault);
}

// The function must return seconds. dispatch() calls it with mutex_ held, so it should not call
// back into the service, and an empty function would throw when invoked.
void DevService::set_clock(std::function<std::int64_t()> now_seconds)
{
    QMutexLocker lock(&mutex_);
    state_->now = std::move(now_seconds);
}

QList<DevRequest> DevService::requests() const
{
    QMutexLocker lock(&mutex_);
    return state_->log;
}

QList<DevRequest> DevService::requests_to(const QString &path) const
{
    QMutexLocker lock(&mutex_);
    QList<DevRequest> out;
    for (const DevRequest &request : state_->log) {
        if (request.path == path)
            out.append(request);
    }
    return out;
}

void DevService::clear_requests()
{
    QMutexLocker lock(&mutex_);
    state_->log.clear();
}

// A read-only test: unlike State::valid_session(), it leaves an expired session in place.
bool DevService::session_is_valid(const QString &cookie) const
{
    QMutexLocker lock(&mutex_);
    const auto it = state_->sessions.constFind(cookie);
    return it != state_->sessions.constEnd() && state_->now() < it->expires_at;
}

// Counts stored sessions, including expired ones that no request has presented since; those are
// removed when their cookie next comes in.
int DevService::session_count() const
{
    QMutexLocker lock(&mutex_);
    return static_cast<int>(state_->sessions.size());
}

// Computes the six-digit time-based code for a moment. Times in the same 30-second step share a
// code: 30 and 59 both give step 1. dispatch() calls this for neighbouring steps as well.
QString DevService::totp_code(const QByteArray &secret, std::int64_t unix_seconds)
{
    const std::uint64_t step = static_cast<std::uint64_t>(unix_seconds / 30);
    QByteArray counter(8, '\0');
    // The step goes in as eight bytes with the highest first. Step 1 sets just counter[7] to 1;
    // step 258 gives counter[6] = 1 and counter[7] = 2.
    for (int i = 7; i >= 0; --i)
        counter[i] = static_cast<char>((step >> (8 * (7 - i))) & 0xff);
    const QByteArray mac
        = QMessageAuthenticationCode::hash(counter, secret, QCryptographicHash::Sha1);
    // The low four bits of the last byte pick where to read, 0 to 15. SHA-1 yields 20 bytes, so
    // the four bytes read end at index 18 at the latest.
    const int offset = mac.at(mac.size() - 1) & 0x0f;
    // The top bit is masked off so that the number is the same whether read as signed or unsigned.
    // The other masks undo sign extension of char; without them a byte of 0x80 or more would spill
    // into the higher bits.
    const std::uint32_t binary = ((static_cast<std::uint32_t>(mac.at(offset)) & 0x7f) << 24)
        | ((static_cast<std::uint32_t>(mac.at(offset + 1)) & 0xff) << 16)
        | ((static_cast<std::uint32_t>(mac.at(offset + 2)) & 0xff) << 8)
        | (static_cast<std::uint32_t>(mac.at(offset + 3)) & 0xff);
    // Padded with zeros on the left, so 4217 becomes "004217". The comparison at sign-in is on
    // text, where the zeros count.
    return QStringLiteral("%1").arg(binary % 1000000, 6, 10, QLatin1Char('0'));
}

// Encodes bytes five bits at a time, without "=" padding; empty input gives an empty string.
QString DevService::base32(const QByteArray &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        // At most four unused bits remain before a byte is added, so the bits still needed fit
        // easily; older ones shifted out of the top have already been written.
        buffer = (buffer << 8) | static_cast<std::uint8_t>(byte);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    // Leftover bits are filled up with zeros on the right. The byte 0x66 gives 01100, which is M,
    // and leaves 110; padded to 11000 that is Y, so the result is "MY".
    if (bits > 0)
        out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

// Turns one HTTP request into a record and decides how its reply leaves: at once, after a delay,
// in part, or not until release. Fault options are tested in a fixed order: stall, then reply
// changes, then holding, then delay, so holding wins over a delay in the same fault.
void DevService::handle(
    const QString &region, const QHttpServerRequest &request, QTcpSocket *socket)
{
    DevRequest recorded;
    recorded.region = region;
    recorded.method = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
        static_cast<int>(request.method()));
    // The enum keys are spelled like "Get" and "Post", while the routes compare with "GET" and
    // "POST".
    recorded.method = recorded.method.toUpper();
    // The path stays percent-encoded, so fault paths and requests_to() have to use the encoded
    // spelling too.
    recorded.path = request.url().path(QUrl::FullyEncoded);
    recorded.query = request.url().query(QUrl::FullyEncoded);
    recorded.headers = request.headers();
    recorded.body = request.body();
    // Keeps the full size, because the logged copy of the body may be cut short below.
    recorded.body_size = recorded.body.size();

    // An upgrade belongs to the broker: a reply written here would go out before the 101 and
    // break the handshake, so it is only recorded.
    if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        recorded.method = "UPGRADE";
        QMutexLocker lock(&mutex_);
        state_->log.append(recorded);
        return;
    }

    auto held = std::make_shared<Held>();
    held->socket = socket;
    held->responder
        = std::make_unique<QHttpServerResponder>(DevHttpListener::responder(request, socket));

    // Control requests are answered before logging and fault lookup, so they do not show up in
    // requests() and cannot be disturbed by a queued fault. mutex_ is not held here, as control()
    // and its helpers lock for themselves.
    if (recorded.path.startsWith(QLatin1String("/__dev/"))) {
        send(held, control(recorded));
        return;
    }

    std::optional<DevFault> fault;
    {
        QMutexLocker lock(&mutex_);
        DevRequest logged = recorded;
        // Just the logged copy is shortened; dispatch() still receives the whole body through
        // recorded.
        logged.body.truncate(kMaxRecordedBodyBytes);
        state_->log.append(std::move(logged));
        auto it = state_->faults.find(recorded.path);
        if (it != state_->faults.end() && !it->isEmpty()) {
            // The fault leaves the queue before it is acted on, so it applies once. The lock ends
            // with this block because dispatch() takes mutex_ itself.
            fault = it->takeFirst();
            if (it->isEmpty())
                state_->faults.erase(it);
        }
    }
    if (fault && fault->stall) {
        // Parking the entry keeps the responder alive with nothing written, so the client waits.
        // With no rest and no pending reply, release_held() passes it over.
        held_.push_back(held);
        return;
    }
    DevReply reply;
    // A fault with a status answers in place of the route, so the request has no effect on
    // accounts or sessions. With status 0 the route does its work and just the reply is altered,
    // which is also the case where rotate_cookie matters.
    if (fault && fault->status != 0) {
        reply.status = fault->status;
        reply.body = fault->body;
    } else {
        reply = dispatch(region, recorded, fault && fault->rotate_cookie);
    }
    // The changes build on each other in this order. A body "ok" with three filler bytes is
    // "okxxx"; corrupting flips bits in the last x; truncating to 4 then cuts that byte off and
    // leaves "okxx". Content-Length is set later from the result, so a shortened body is announced
    // at its shortened size.
    if (fault) {
        reply.headers.append(fault->headers);
        if (fault->filler_bytes > 0)
            reply.body.append(QByteArray(fault->filler_bytes, 'x'));
        if (fault->corrupt_body && !reply.body.isEmpty())
            reply.body.back() = static_cast<char>(reply.body.back() ^ 0x5a);
        if (fault->truncate_body >= 0)
            reply.body.truncate(static_cast<qsizetype>(fault->truncate_body));
    }
    // A limit equal to the body size counts as nothing left to wait: with 10 bytes and a limit of
    // 10 the client gets neither status line nor headers until release_held().
    if (fault && fault->hold_after_bytes >= 0 && reply.body.size() <= fault->hold_after_bytes) {
        // Nothing of the body would wait: the whole reply waits instead.
        held->pending = reply;
        held_.push_back(held);
        return;
    }
    if (fault && fault->hold_after_bytes >= 0) {
        const qsizetype sent = std::min<qsizetype>(reply.body.size(), fault->hold_after_bytes);
        // rest has to be filled before send(), which drops the responder when rest is empty and
        // would leave no way to finish the reply.
        held->rest = reply.body.mid(sent);
        DevReply head = reply;
        head.body.truncate(sent);
        // Announces the full length while sending a part: 10 body bytes with a limit of 4 go out
        // as Content-Length 10 and four bytes, so the client keeps waiting for the other six.
        send(held, head, reply.body.size());
        held_.push_back(held);
        return;
    }
    if (fault && fault->delay_ms > 0) {
        held_.push_back(held);
        // Using this as the timer's context means the callback does not run once the service is
        // destroyed. The entry is removed from held_ only after the reply is written.
        QTimer::singleShot(fault->delay_ms, this, [this, held, reply] {
            send(held, reply);
            std::erase(held_, held);
        });
        return;
    }
    send(held, reply);
}

// Writes the status line, headers and body separately so that the announced length may differ from
// the bytes sent. A negative announced means the body's own size.
void DevService::send(std::shared_ptr<Held> held, const DevReply &reply, qsizetype announced)
{
    if (!held->socket || !held->responder)
        return; // the client gave up
    QHttpServerResponder &responder = *held->responder;
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    for (const auto &[name, value] : reply.headers)
        responder.writeHeader(name, value);
    responder.writeHeader(
        "Content-Length", QByteArray::number(announced >= 0 ? announced : reply.body.size()));
    responder.writeBody(reply.body);
    // Bytes in rest mean the reply is unfinished, so the responder stays for release_held() to
    // write the remainder.
    if (held->rest.isEmpty())
        held->responder.reset();
}

// Finishes replies stopped by hold_after_bytes. On the service's thread the bytes are written
// before it returns; from another thread it merely queues the work and returns at once.
void DevService::release_held()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { release_held(); }, Qt::QueuedConnection);
        return;
    }
    std::vector<std::shared_ptr<Held>> waiting;
    // Entries leave held_ before anything is written, so each is released once. Stalled and
    // delayed entries have nothing to release and stay.
    std::erase_if(held_, [&waiting](const std::shared_ptr<Held> &held) {
        if (held->rest.isEmpty() && !held->pending)
            return false;
        waiting.push_back(held);
        return true;
    });
    for (const std::shared_ptr<Held> &held : waiting) {
        if (held->pending) {
            const DevReply reply = *held->pending;
            // Cleared before sending; rest is empty for such an entry, so send() also lets go of
            // the responder.
            held->pending.reset();
            send(held, reply);
            continue;
        }
        if (held->socket && held->responder)
            held->responder->writeBody(held->rest);
        // The status line and the full length went out with the first part, so just the missing
        // bytes were needed here and the entry is finished.
        held->rest.clear();
        held->responder.reset();
    }
}

// Routes a request and returns its reply, holding mutex_ from start to end so that checking a
// challenge and using it up cannot interleave with another call. Sign-in routes are matched here
// first; other paths go to dispatch_product() and then dispatch_relay().
DevReply DevService::dispatch(const QString &region, const DevRequest &request, bool rotate_cookie)
{
    QMutexLocker lock(&mutex_);
    State &s = *state_;
    const QString &path = request.path;
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";

    // --- desktop sign-in ---
    if (path == QLatin1String("/api/v1/desktop-login-challenges")) {
        if (!post)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        State::Challenge challenge;
        challenge.region = region;
        challenge.expires_at = s.now() + kDesktopChallengeLifetime;
        // remove() returns true when the region was marked, so reading the mark and clearing it
        // are one step.
        if (s.verify_next_challenge.remove(region))
            challenge.status = QStringLiteral("verified");
        const QString id = random_token(18);
        s.challenges.insert(id, challenge);
        return json_reply(201,
            {
                { QStringLiteral("desktop_login_challenge_id"), id },
                { QStringLiteral("challenge_url"),
                    QStringLiteral("/__dev/desktop-login-challenge?challenge_id=%1").arg(id) },
                { QStringLiteral("status"), challenge.status },
                { QStringLiteral("expires_at"), static_cast<qint64>(challenge.expires_at) },
            });
    }
    static const QLatin1String desktop_prefix("/api/v1/desktop-login-challenges/");
    static const QLatin1String native_prefix("/api/v1/native-login-challenges/");
    for (const QLatin1String prefix : { desktop_prefix, native_prefix }) {
        if (path.startsWith(prefix) && path.endsWith(QLatin1String("/status"))) {
            if (!get)
                return error_reply(405, QStringLiteral("method_not_allowed"));
            // The 7 is the length of "/status". For ".../desktop-login-challenges/abc/status" the
            // prefix is 33 characters and the path ends at 43, so 43 - 33 - 7 = 3 characters
            // remain: "abc".
            const QString encoded = path.mid(prefix.size(), path.size() - prefix.size() - 7);
            // Tested before decoding, so a real slash means a longer, unknown path, while an
            // encoded one is treated as part of the id.
            if (encoded.contains(QLatin1Char('/')))
                return error_reply(404, QStringLiteral("not_found"));
            const QString id = QUrl::fromPercentEncoding(encoded.toUtf8());
            const auto it = s.challenges.constFind(id);
            // An id of the other flow or of another region gets the same answer as an unknown id.
            if (it == s.challenges.constEnd() || it->native != (prefix == native_prefix)
                || it->region != region)
                return error_reply(404, QStringLiteral("challenge_not_found"),
                    QStringLiteral("Login challenge not found."));
            return json_reply(200,
                { { QStringLiteral("status"), s.effective_status(*it) },
                    { QStringLiteral("expires_at"), static_cast<qint64>(it->expires_at) } });
        }
    }

    // Shared ending of a password sign-in and a second factor: opens a session in the region that
    // was asked and returns its cookie along with the account details.
    auto success_reply = [&](State::Account &account, bool persistent) {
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
    auto wrong_region_reply = [&](State::Account &account) {
        const QString home = s.home_region(account);
        QJsonObject body = s.routing(account, region);
        body.insert(QStringLiteral("error"), QStringLiteral("wrong_vertical"));
        body.insert(
            QStringLiteral("message"), QStringLiteral("This account lives in another region."));
        body.insert(QStringLiteral("redirect_url"),
            s.base_urls.value(home).resolved(QUrl(QStringLiteral("/login"))).toString());
        return json_reply(403, body);
    };
    // After the first factor: the second, or a session.
    auto first_factor_passed = [&](State::Account &account, bool remember_me) {
        if (!account.data.email_verified)
            return json_reply(403,
                { { QStringLiteral("error"), QStringLiteral("email_verification_required") },
                    { QStringLiteral("email_verification_required"), true } });
        if (!account.data.totp_secret.isEmpty()) {
            const QString id = random_token(18);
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
        // A missing field is refused, but an empty challenge id counts as present and is judged
        // below. remember_me has to be literally "true" or "false".
        if (!username || !password || !remember || !challenge_id
            || (*remember != QLatin1String("true") && *remember != QLatin1String("false")))
            return error_reply(400, QStringLiteral("invalid_request"),
                QStringLiteral("The sign-in form is incomplete."));
        State::Challenge *challenge = nullptr;
        // An id that is sent is checked even when challenges are not required; leaving it empty is
        // accepted just when the requirement is switched off.
        if (!challenge_id->isEmpty()) {
            auto it = s.challenges.find(*challenge_id);
            if (it == s.challenges.end() || it->native || it->region != region
                || s.effective_status(*it) != QLatin1String("verified"))
                return error_reply(403, QStringLiteral("desktop_login_challenge_required"));
            challenge = &*it;
        } else if (s.require_desktop_login_challenge) {
            return error_reply(403, QStringLiteral("desktop_login_challenge_required"));
        }
        State::Account *account = s.account_by_login(*username);
        // Comes before the password test, so an account from another region is sent to its home
        // without the password being compared and the challenge stays usable.
        if (account && s.home_region(*account) != region)
            return wrong_region_reply(*account);
        if (!account || account->data.password != *password)
            return error_reply(401, QStringLiteral("invalid_credentials"),
                QStringLiteral("Invalid username or password."));
        // Used up only once the password is right, so a mistyped password can be tried again with
        // the same verified challenge.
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
        // Text that is not valid JSON, or not an object, becomes an empty object here and fails
        // the size test below.
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString code_key
            = totp_path ? QStringLiteral("code") : QStringLiteral("recovery_code");
        // Exactly two members are allowed, so an extra field is refused as well as a missing one.
        if (body.size() != 2 || !body.value(QStringLiteral("challenge_id")).isString()
            || !body.value(code_key).isString())
            return error_reply(400, QStringLiteral("invalid_request"));
        const QString id = body.value(QStringLiteral("challenge_id")).toString();
        auto it = s.mfa_challenges.find(id);
        if (it == s.mfa_challenges.end() || s.now() >= it->expires_at || it->region != region)
            return error_reply(401, QStringLiteral("mfa_challenge_expired"),
                QStringLiteral("The sign-in step expired. Sign in again."));
        auto account = s.accounts.find(it->guid);
        const QString code = body.value(code_key).toString();
        bool accepted = false;
        if (totp_path) {
            // Accepts the step before and after the current one to allow for clock differences. At
            // time 1000 the step is 33, so codes for 32, 33 and 34 pass, which covers times 960 to
            // 1049.
            const std::int64_t step = s.now() / 30;
            for (std::int64_t candidate = step - 1; candidate <= step + 1; ++candidate) {
                // Steps up to the last accepted one are skipped. After the code for step 33 is
                // used, 32 and 33 fail while 34 still works.
                if (candidate > account->last_totp_step
                    && totp_code(account->data.totp_secret, candidate * 30) == code) {
                    account->last_totp_step = candidate; // a code works once
                    accepted = true;
                    break;
                }
            }
        } else {
            // removeOne() both tests and spends the recovery code; it returns false if the code is
            // not in the list.
            accepted = account->data.recovery_codes.removeOne(code);
        }
        // A wrong code leaves the challenge in place, so another try is possible until it expires.
        if (!accepted)
            return error_reply(
                401, QStringLiteral("invalid_code"), QStringLiteral("That code is not valid."));
        // Copied out first, because erasing the challenge invalidates the iterator it is read
        // through.
        const bool remember = it->remember_me;
        s.mfa_challenges.erase(it);
        return success_reply(*account, remember);
    }

    if (path == QLatin1String("/api/v1/me") || path == QLatin1String("/api/v1/native-session")) {
        if (!get)
            return error_reply(405, QStringLiteral("method_not_allowed"));
        QString cookie;
        State::Session *session = s.valid_session(request, &cookie);
        if (!session)
            return error_reply(
                401, QStringLiteral("session_expired"), QStringLiteral("session_expired"));
        auto account = s.accounts.find(session->guid);
        if (account == s.accounts.end())
            return error_reply(401, QStringLiteral("session_expired"));
        // The session itself remains, so the same cookie starts working as soon as the address is
        // marked verified.
        if (!account->data.email_verified)
            return json_reply(403,
                { { QStringLiteral("error"), QStringLiteral("email_verification_required") },
                    { QStringLiteral("email_verification_required"), true } });
        DevReply reply;
        State::Session current = *session;
        // The session moves to a new cookie and the old one stops working at once. expires_at is
        // carried over, so rotation does not lengthen the session.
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
        s.sessions.remove(cookie);
        DevReply reply;
        reply.status = 204;
        // Max-Age=0 makes the browser drop its copy; the server's copy was removed just above.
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
        // Exactly three members are expected. The length of 43 is that of an unpadded URL-safe
        // base64 SHA-256, the form s256() produces for comparison at registration.
        if (body.size() != 3 || code_challenge.size() != 43 || method != QLatin1String("S256")
            || (purpose != QLatin1String("registration") && purpose != QLatin1String("login")))
            return error_reply(400, QStringLiteral("invalid_request"),
                QStringLiteral("The login challenge request is invalid."));
        State::Challenge challenge;
        challenge.native = true;
        challenge.region = region;
        challenge.purpose = purpose;
        challenge.code_challenge = code_challenge;
        challenge.expires_at = s.now() + kNativeChallengeLifetime;
        const QString id = random_token(18);
        s.challenges.insert(id, challenge);
        QUrl page = s.base_urls.value(region);
        page.setPath(QStringLiteral("/native-login-challenge"));
        page.setQuery(QStringLiteral("login_challenge_id=%1").arg(id));
        return json_reply(201,
            {
                { QStringLiteral("login_challenge_id"), id },
                { QStringLiteral("verification_url"), page.toString() },
                { QStringLiteral("status"), QStringLiteral("pending") },
                { QStringLiteral("expires_at"), static_cast<qint64>(challenge.expires_at) },
            });
    }

    // The page a person opens in the browser. Loading it is what verifies a pending native
    // challenge; a second load finds it no longer pending and gets the 404 page.
    if (path == QLatin1String("/native-login-challenge")) {
        const QString id
            = QUrlQuery(request.query)
                  .queryItemValue(QStringLiteral("login_challenge_id"), QUrl::FullyDecoded);
        auto it = s.challenges.find(id);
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
        QStringList names;
        for (const auto &pair : form)
            names.append(pair.first);
        // Names must match in number and order, which also rules out duplicates and extra fields.
        // The dereferenced form_value() calls below depend on this test having passed.
        if (names != order)
            return error_reply(400, QStringLiteral("invalid_request"),
                QStringLiteral("The registration form is invalid."));
        const QString username = *form_value(form, QStringLiteral("username"));
        const QString email = *form_value(form, QStringLiteral("email"));
        const QString password = *form_value(form, QStringLiteral("password"));
        const QString challenge_id = *form_value(form, QStringLiteral("login_challenge_id"));
        const QString verifier = *form_value(form, QStringLiteral("code_verifier"));
        auto it = s.challenges.find(challenge_id);
        // A challenge created for "login" is refused here even if verified, since the purpose was
        // fixed when it was made.
        if (it == s.challenges.end() || !it->native || it->purpose != QLatin1String("registration")
            || s.effective_status(*it) != QLatin1String("verified"))
            return error_reply(403, QStringLiteral("native_login_challenge_required"),
                QStringLiteral("Verify in the browser first."));
        // Shows that the caller started this challenge: hashing the verifier must give the
        // code_challenge stored then. A mismatch leaves the challenge verified, so it can be tried
        // again.
        if (verifier.isEmpty() || s256(verifier) != it->code_challenge)
            return error_reply(400, QStringLiteral("invalid_code_verifier"),
                QStringLiteral("The login challenge proof did not match."));
        // Spent before the fields are checked, so a 422 or 409 below costs the challenge and the
        // client has to start a new one.
        it->status = QStringLiteral("consumed");
        if (username.trimmed().isEmpty() || !email.contains(QLatin1Char('@'))
            || password.size() < 8)
            return error_reply(422, QStringLiteral("invalid_registration"),
                QStringLiteral("Enter a username, an e-mail address and a "
                               "password of at least 8 characters."));
        // account_by_login() looks at user names and e-mail addresses alike, so a new name equal
        // to someone's address is refused too.
        if (s.account_by_login(username) || s.account_by_login(email))
            return error_reply(409, QStringLiteral("username_taken"),
                QStringLiteral("That username or e-mail address is already "
                               "registered."));
        State::Account account;
        account.data.username = username;
        account.data.email = email;
        account.data.password = password;
        account.data.home_vertical = region;
        account.data.email_verified = false;
        account.data.global_account_guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        s.accounts.insert(account.data.global_account_guid, account);
        // A session opens although the address is unverified. Until set_email_verified() is
        // called, /api/v1/me answers it with 403.
        const auto [cookie, header]
            = s.open_session(account.data.global_account_guid, region, false);
        DevReply reply = json_reply(200,
            { { QStringLiteral("email_verification_required"), true },
                { QStringLiteral("verification_required"), true },
                { QStringLiteral("message"),
                    QStringLiteral("Check your e-mail to verify your "
                                   "account.") } });
        reply.headers.append(std::pair<QByteArray, QByteArray>("Set-Cookie", header));
        return reply;
    }

    // Passed as a function so that a product route can look the account up when it needs it; null
    // means not signed in. The pointer leads into accounts.
    const auto signed_in_account = [&]() -> DevAccount * {
        State::Session *session = s.valid_session(request);
        if (!session)
            return nullptr;
        auto account = s.accounts.find(session->guid);
        return account == s.accounts.end() ? nullptr : &account->data;
    };
    // Taken before the route runs, because the route may end sessions. What is used afterwards is
    // the cookie text, a flag and a copied guid, not the session pointer.
    QString cookie_before;
    State::Session *before = s.valid_session(request, &cookie_before);
    const bool authenticated = before != nullptr;
    const QString guid
        = before && s.accounts.contains(before->guid) ? before->guid : QString();
    // An empty optional means the path was not recognised, so the relay routes are tried next and
    // the 404 at the end covers the rest.
    std::optional<DevReply> reply = dispatch_product(region, request, signed_in_account);
    if (!reply)
        reply = dispatch_relay(region, request, guid);
    if (reply) {
        // A session still standing after the request may be rotated, as on every route that
        // authenticates by cookie: the old cookie stops working.
        auto kept = s.sessions.find(cookie_before);
        // A route that ended the caller's own session leaves nothing to rotate, and issuing a new
        // cookie then would bring the session back.
        if (rotate_cookie && authenticated && kept != s.sessions.end()) {
            State::Session current = *kept;
            s.sessions.erase(kept);
            const QString cookie = random_token(32);
            current.rotated_at = s.now();
            s.sessions.insert(cookie, current);
            reply->headers.append(std::pair<QByteArray, QByteArray>(
                "Set-Cookie", s.set_cookie_header(cookie, current)));
        }
        return *reply;
    }

    return error_reply(404, QStringLiteral("not_found"));
}

// Needs mutex_ held. Returns an empty string when no account matches, which end_sessions() turns
// into -1.
QString DevService::account_guid_locked(const QString &username)
{
    State::Account *account = state_->account_by_login(username);
    return account ? account->data.global_account_guid : QString();
}

namespace {
// Names a session by the first 16 hex digits of the cookie's hash, so lists can refer to it
// without showing the cookie that grants access.
QString session_id_of(const QString &cookie)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(cookie.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}
} // namespace

QJsonArray DevService::account_sessions_locked(const QString &guid, const DevRequest &request)
{
    QString current;
    // Done before the loop, because it may erase an expired session and that would invalidate an
    // iterator already in use. current stays empty when the request has no valid session.
    state_->valid_session(request, &current);
    QJsonArray list;
    for (auto it = state_->sessions.cbegin(); it != state_->sessions.cend(); ++it) {
        if (it->guid != guid)
            continue;
        // last_seen_at is the opening or last rotation time; ordinary requests do not move it.
        list.append(QJsonObject { { QStringLiteral("id"), session_id_of(it.key()) },
            { QStringLiteral("region"), it->region }, { QStringLiteral("current"), it.key() == current },
            { QStringLiteral("user_agent"), QStringLiteral("VorlenFile") },
            { QStringLiteral("last_seen_at"), static_cast<qint64>(it->rotated_at) } });
    }
    return list;
}

qint64 DevService::end_account_sessions_locked(const QString &guid)
{
    qint64 ended = 0;
    for (auto it = state_->sessions.begin(); it != state_->sessions.end();) {
        if (it->guid == guid) {
            // erase() returns the following entry, so the iterator advances here or in the else
            // branch, not in both.
            it = state_->sessions.erase(it);
            ++ended;
        } else {
            ++it;
        }
    }
    return ended;
}

QString DevService::current_session_id_locked(const DevRequest &request)
{
    QString current;
    state_->valid_session(request, &current);
    return current.isEmpty() ? QString() : session_id_of(current);
}

// Ids are one-way, so the cookies are hashed one by one until one matches. The guid must match
// too, which keeps one account from ending another's session.
bool DevService::revoke_session_locked(const QString &guid, const QString &session_id)
{
    for (auto it = state_->sessions.begin(); it != state_->sessions.end(); ++it) {
        if (it->guid == guid && session_id_of(it.key()) == session_id) {
            state_->sessions.erase(it);
            return true;
        }
    }
    return false;
}

// Signs an account in directly, without password or challenge, in its home region. Returns the
// cookie value, or an empty string for an unknown login.
QString DevService::open_session(const QString &username)
{
    QMutexLocker lock(&mutex_);
    State::Account *account = state_->account_by_login(username);
    if (!account)
        return {};
    const QString home = state_->home_region(*account);
    return state_->open_session(account->data.global_account_guid, home, false).first;
}

// Takes no lock, whereas set_clock() swaps the function under mutex_, so call this with mutex_
// held.
std::int64_t DevService::product_clock() const
{
    return state_->now();
}

// Answers the /__dev/ routes. It holds no lock overall, because most work goes through public
// methods that lock for themselves. Product and relay controls get the first look at a path.
DevReply DevService::control(const DevRequest &request)
{
    if (auto reply = control_product(request))
        return *reply;
    if (auto reply = control_relay(request))
        return *reply;
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString &path = request.path;
    // Stands before the POST test because a browser opens this address with GET. It verifies a
    // pending desktop challenge once, like the native page does for its own kind.
    if (path == QLatin1String("/__dev/desktop-login-challenge")) {
        const QString id = QUrlQuery(request.query)
                               .queryItemValue(QStringLiteral("challenge_id"), QUrl::FullyDecoded);
        QMutexLocker lock(&mutex_);
        auto it = state_->challenges.find(id);
        DevReply reply;
        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html"));
        if (it == state_->challenges.end() || it->native
            || state_->effective_status(*it) != QLatin1String("pending")) {
            reply.status = 404;
            reply.body = "<!doctype html><p>This verification link is no longer valid.</p>";
            return reply;
        }
        it->status = QStringLiteral("verified");
        reply.body = "<!doctype html><p>Verified. Return to the app.</p>";
        return reply;
    }
    // The request log is the one path from here on that other methods may use; there POST clears
    // the log and the rest read it.
    if (request.method != "POST" && path != QLatin1String("/__dev/requests"))
        return error_reply(405, QStringLiteral("method_not_allowed"));
    if (path == QLatin1String("/__dev/accounts")) {
        DevAccount account;
        account.username = body.value(QStringLiteral("username")).toString();
        account.email = body.value(QStringLiteral("email")).toString();
        account.password = body.value(QStringLiteral("password")).toString();
        account.home_vertical = body.value(QStringLiteral("home_vertical")).toString();
        // Defaults to verified, so a caller has to send false to get an account that sign-in
        // refuses.
        account.email_verified = body.value(QStringLiteral("email_verified")).toBool(true);
        // Left out, this gives an empty secret, which dispatch() reads as having no second factor.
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
    if (path == QLatin1String("/__dev/faults")) {
        DevFault fault;
        // An absent status becomes 0, which lets the real route run and changes just its reply.
        fault.status = body.value(QStringLiteral("status")).toInt();
        for (const QJsonValue &pair : body.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray items = pair.toArray();
            fault.headers.append(std::pair<QByteArray, QByteArray>(
                items.at(0).toString().toUtf8(), items.at(1).toString().toUtf8()));
        }
        fault.body = body.value(QStringLiteral("body")).toString().toUtf8();
        const QJsonValue filler = body.value(QStringLiteral("filler_bytes"));
        // toInteger() gives 0 for a number beyond 2^63, which would hide the refusal.
        if (filler.toDouble() > static_cast<double>(kMaxFillerBytes))
            return error_reply(400, QStringLiteral("invalid_request"));
        fault.filler_bytes = filler.toInteger();
        fault.delay_ms = body.value(QStringLiteral("delay_ms")).toInt();
        fault.stall = body.value(QStringLiteral("stall")).toBool();
        fault.rotate_cookie = body.value(QStringLiteral("rotate_cookie")).toBool();
        fault.corrupt_body = body.value(QStringLiteral("corrupt_body")).toBool();
        // The default is -1 because 0 has a meaning: truncate the body to nothing. The same holds
        // for hold_after_bytes, where 0 holds back the whole body.
        fault.truncate_body = body.value(QStringLiteral("truncate_body")).toInteger(-1);
        fault.hold_after_bytes = body.value(QStringLiteral("hold_after_bytes")).toInteger(-1);
        const QString target = body.value(QStringLiteral("path")).toString();
        // Request paths begin with a slash, so a fault under another key would not match a
        // request.
        if (!target.startsWith(QLatin1Char('/')))
            return error_reply(400, QStringLiteral("invalid_request"));
        queue_fault(target, fault);
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/desktop-challenges/verify-next")) {
        const QString region = body.value(QStringLiteral("region")).toString().trimmed().toUpper();
        // An empty region is let through and stands for the first one; a named one has to be
        // served here.
        if (!region.isEmpty() && !regions().contains(region))
            return error_reply(404, QStringLiteral("not_found"));
        verify_next_desktop_challenge(region);
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/held/release")) {
        // Runs directly, as requests are handled on the service's thread, so the held replies are
        // written before this request gets its own answer.
        release_held();
        return json_reply(200, {});
    }
    if (path == QLatin1String("/__dev/requests")) {
        if (request.method == "POST") {
            clear_requests();
            return json_reply(200, {});
        }
        QJsonArray list;
        for (const DevRequest &entry : requests()) {
            QJsonArray headers;
            for (const auto &[name, value] : entry.headers)
                headers.append(QJsonArray { QString::fromLatin1(name), QString::fromUtf8(value) });
            list.append(QJsonObject { { QStringLiteral("region"), entry.region },
                { QStringLiteral("method"), QString::fromLatin1(entry.method) },
                { QStringLiteral("path"), entry.path }, { QStringLiteral("query"), entry.query },
                { QStringLiteral("headers"), headers },
                { QStringLiteral("body"), QString::fromUtf8(entry.body) },
                { QStringLiteral("body_size"), static_cast<qint64>(entry.body_size) } });
        }
        return json_reply(200, { { QStringLiteral("requests"), list } });
    }
    return error_reply(404, QStringLiteral("not_found"));
}

} // namespace vorlen::devservice
