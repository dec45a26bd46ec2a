/*
 * Runs the enrolment exchange over real local sockets: a client sends one signed line, and the
 * server either answers with a grant from its callback or closes the connection without a word.
 * Messages and response checks are tested on their own first, then client and server together,
 * then the server against hand-made bytes. Each accepted connection holds a ticket, and the tests
 * follow the live count to see when it is released. Most waiting goes through an event loop helper
 * because client and server share the test's thread; the blocking client needs its server on
 * another one.
 */
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "ipc_test_application.h"
#include "qt_gtest_print.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace desktop_ipc_peer_enrollment_test {

using namespace vorlen::desktop::ipc;

// Must be 32 bytes, as a server refuses to start with 31. Other fill characters stand for a peer
// that holds a different secret.
QByteArray secret(char fill = 'e')
{
    return QByteArray(32, fill);
}

// A fresh endpoint per test, so parallel runs never share an enrolment socket.
QString test_endpoint()
{
    // The Id128 form is 32 hex digits without hyphens.
    return QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.t-")
           + QUuid::createUuid().toString(QUuid::Id128);
}

// 36 characters with hyphens and no braces. The table of malformed grants cuts one character off
// to get an id that is too short.
QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Hands out the same grant every time and records each request. It must outlive any server that
// holds its callback, because the callback keeps a pointer to this object.
struct GrantLog
{
    int calls = 0;
    // Holding this pointer keeps the ticket alive, so the server goes on counting it until the
    // test lets go.
    std::shared_ptr<PeerEnrollmentTicket> last_ticket;
    PeerEnrollmentGrant grant{fresh_peer_ingress_endpoint(), uuid()};

    PeerEnrollmentGrantCallback callback()
    {
        return [this](const std::shared_ptr<PeerEnrollmentTicket> &ticket) {
            ++calls;
            last_ticket = ticket;
            return std::optional<PeerEnrollmentGrant>(grant);
        };
    }
};

// Sends one raw message and reports what came back before the server closed the socket.
QByteArray exchange(const QString &endpoint, const QByteArray &message)
{
    QLocalSocket socket;
    QByteArray answer;
    // Set when the server hangs up, which is the end of an exchange whether or not a grant was
    // sent. An empty answer therefore means a silent refusal.
    bool closed = false;
    QObject::connect(&socket, &QLocalSocket::readyRead, [&] { answer += socket.readAll(); });
    QObject::connect(&socket, &QLocalSocket::disconnected, [&] { closed = true; });
    QObject::connect(&socket, &QLocalSocket::connected, [&] { socket.write(message); });
    // The handlers are attached before connecting so that no signal can be missed.
    socket.connectToServer(peer_enrollment::auxiliary(endpoint));
    EXPECT_TRUE(run_event_loop_until([&] { return closed; }));
    return answer;
}

TEST(DesktopIpcPeerEnrollment, MessagesAreOneLineOfOneObject)
{
    EXPECT_EQ(peer_enrollment::encode({{"b", 1}, {"a", 2}}), QByteArray("{\"a\":2,\"b\":1}\n"));
    EXPECT_TRUE(peer_enrollment::decode("{\"a\":1}\n").has_value());
    // Six bytes stand before the text and three after it, counting the newline, so 4096 - 9 fills
    // the limit exactly.
    QByteArray longest = "{\"a\":\"" + QByteArray(4096 - 9, 'x') + "\"}\n";
    ASSERT_EQ(longest.size(), 4096);
    EXPECT_TRUE(peer_enrollment::decode(longest).has_value());
    // The newline is required and must be the last byte, so a second line or even one trailing
    // space is refused. The last entry is 4097 bytes long, one over the limit.
    for (const QByteArray &bad :
         {QByteArray(), QByteArray("\n"), QByteArray("{}"), QByteArray("{}\n{}\n"),
          QByteArray("{}\n "), QByteArray("[1]\n"), QByteArray("{\"a\":1\n"),
          QByteArray("{\"a\":\"" + QByteArray(4096 - 8, 'x') + "\"}\n")})
        EXPECT_FALSE(peer_enrollment::decode(bad).has_value()) << bad.left(20).toStdString();
}

TEST(DesktopIpcPeerEnrollment, ClientRefusesMalformedGrants)
{
    const QString endpoint = test_endpoint();
    const QByteArray key = peer_enrollment::key(secret(), endpoint);
    const QString id = uuid();
    const QString ingress = fresh_peer_ingress_endpoint();
    // Each bad row has one wrong value and is otherwise correctly signed, so the refusal must come
    // from the check of that value. An ingress name has 56 characters, hence the rows with 55 and
    // 57; the row with the wrong prefix keeps the length at 56.
    const struct
    {
        const char *name;
        QString response_id;
        QString context;
        QString ingress;
        QString grant_id;
        bool granted;
    } cases[] = {
        {"good", id, endpoint, ingress, uuid(), true},
        {"other id", uuid(), endpoint, ingress, uuid(), false},
        {"other context", id, endpoint + "x", ingress, uuid(), false},
        {"no prefix", id, endpoint, QStringLiteral("/tmp/vf-ingress-xyz-") + uuid(), uuid(),
         false},
        {"55 characters", id, endpoint, ingress.left(55), uuid(), false},
        {"57 characters", id, endpoint, ingress + "0", uuid(), false},
        {"short grant id", id, endpoint, ingress, uuid().left(35), false},
    };
    for (const auto &c : cases) {
        // A new cache for each row, so no row is affected by a response that was seen before it.
        IpcReplayCache cache(kPeerEnrollmentClientReplayCapacity);
        const QJsonObject response = peer_enrollment::make_response(c.response_id, c.context,
                                                                    c.ingress, c.grant_id, key);
        const std::optional<QString> granted =
            peer_enrollment::check_response(response, endpoint, key, id, cache);
        EXPECT_EQ(granted.has_value(), c.granted) << c.name;
    }
    IpcReplayCache cache(kPeerEnrollmentClientReplayCapacity);
    // The content is faultless here, but the key comes from another secret, so the signature is
    // the sole reason to refuse.
    const QJsonObject foreign = peer_enrollment::make_response(
        id, endpoint, ingress, uuid(), peer_enrollment::key(secret('o'), endpoint));
    EXPECT_FALSE(peer_enrollment::check_response(foreign, endpoint, key, id, cache));
}

TEST(DesktopIpcPeerEnrollment, AsyncClientIsGrantedByTheCapturedPeerCheck)
{
    ipc_test_application();
    const QString endpoint = test_endpoint();
    // Declared before the server so that it is destroyed after it; the server holds a callback
    // that points into this object.
    GrantLog log;
    PeerEnrollmentServer server(nullptr);
    ASSERT_TRUE(server.start(endpoint, secret(), "listener-1", "enrollment-1", log.callback()));

    PeerEnrollmentClient client;
    std::optional<PeerEnrollmentResult> result;
    int reports = 0;
    client.start(endpoint, secret(), 3000, [&](const PeerEnrollmentResult &r) {
        result = r;
        ++reports;
    });
    EXPECT_FALSE(result) << "reported only from the event loop";
    ASSERT_TRUE(run_event_loop_until([&] { return result.has_value(); }));
    EXPECT_EQ(result->status, PeerEnrollmentStatus::Granted);
    EXPECT_EQ(result->endpoint, log.grant.endpoint);
    EXPECT_EQ(log.calls, 1);
    ASSERT_TRUE(log.last_ticket);
    EXPECT_EQ(log.last_ticket->capture.status, vf::process_memory::Capture::captured);
    // Client and server run in one process, so the peer found at the other end of the socket is
    // this very process.
    EXPECT_EQ(log.last_ticket->process_identity, static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(log.last_ticket->listener_generation, QStringLiteral("listener-1"));
    EXPECT_TRUE(log.last_ticket->request_taken);
    EXPECT_FALSE(log.last_ticket->closed);
    EXPECT_LE(log.last_ticket->deadline.remainingTime(), 3000);
    EXPECT_FALSE(client.running());
    // The condition is never true, so this simply runs the loop for 20 ms to give an unwanted
    // second report the chance to arrive.
    run_event_loop_until([] { return false; }, 20);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(server.live_tickets(), 1) << "the grant still holds its ticket";
    // Dropping the last outside reference lets the ticket go. The count is awaited and not read at
    // once, because the release may need the event loop.
    log.last_ticket.reset();
    EXPECT_TRUE(run_event_loop_until([&] { return server.live_tickets() == 0; }));
}

TEST(DesktopIpcPeerEnrollment, BlockingClientAgainstAServerOnItsOwnThread)
{
    ipc_test_application();
    const QString endpoint = test_endpoint();
    GrantLog log;
    // The blocking client stops this thread until it has a result. A server living on the same
    // thread could never answer it.
    QThread thread;
    thread.start();
    QObject context;
    // Calls sent to this object run on the thread it belongs to, which is how the server gets
    // created and destroyed over there.
    context.moveToThread(&thread);
    std::unique_ptr<PeerEnrollmentServer> server;
    bool started = false;
    // The blocking connection returns only after the lambda has finished, so the server pointer
    // and the flag can be read here without a lock. Used from the target thread itself, it would
    // deadlock.
    QMetaObject::invokeMethod(
        &context,
        [&] {
            server = std::make_unique<PeerEnrollmentServer>(&context);
            started = server->start(endpoint, secret(), "l", "e", log.callback());
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(started);

    const PeerEnrollmentResult granted = enroll_peer_sync(endpoint, secret(), 3000);
    EXPECT_EQ(granted.status, PeerEnrollmentStatus::Granted);
    EXPECT_EQ(granted.endpoint, log.grant.endpoint);
    // Someone is listening but doesn't grant, and that is reported as a failure. Unavailable is
    // kept for the case where nobody listens.
    const PeerEnrollmentResult wrong_secret = enroll_peer_sync(endpoint, secret('w'), 3000);
    EXPECT_EQ(wrong_secret.status, PeerEnrollmentStatus::Failed);

    // The server is destroyed on its own thread and before quit, while that thread's event loop
    // can still run the call.
    QMetaObject::invokeMethod(&context, [&] { server.reset(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    EXPECT_EQ(enroll_peer_sync(endpoint, secret(), 3000).status,
              PeerEnrollmentStatus::Unavailable);
}

TEST(DesktopIpcPeerEnrollment, NoListenerIsUnavailableAndSilenceIsFailure)
{
    ipc_test_application();
    EXPECT_EQ(enroll_peer_sync(test_endpoint(), secret(), 1000).status,
              PeerEnrollmentStatus::Unavailable);

    // A listener that never answers: the attempt's own time limit ends it.
    const QString endpoint = test_endpoint();
    // No enrolment server has been started in this test, so the directory for the sockets may not
    // exist yet.
    QDir().mkpath(peer_enrollment::directory());
    QLocalServer mute;
    ASSERT_TRUE(mute.listen(peer_enrollment::auxiliary(endpoint)));
    PeerEnrollmentClient client;
    std::optional<PeerEnrollmentResult> result;
    // The connection itself succeeds, so running out of the 50 ms counts as a failure and not as
    // an absent listener.
    client.start(endpoint, secret(), 50, [&](const PeerEnrollmentResult &r) { result = r; });
    ASSERT_TRUE(run_event_loop_until([&] { return result.has_value(); }));
    EXPECT_EQ(result->status, PeerEnrollmentStatus::Failed);
}

TEST(DesktopIpcPeerEnrollment, ServerRefusesSilently)
{
    ipc_test_application();
    const QString endpoint = test_endpoint();
    // Time stands still for the server and the requests alike, so the deadline limits can be
    // tested to the millisecond.
    constexpr std::int64_t now = 1'800'000'000'000;
    GrantLog log;
    PeerEnrollmentServer server(nullptr);
    server.set_clock([] { return now; });
    ASSERT_TRUE(server.start(endpoint, secret(), "l", "e", log.callback()));
    const QByteArray key = peer_enrollment::key(secret(), endpoint);
    const IpcClock clock = [] { return now; };
    const auto request = [&](std::int64_t deadline, const QString &for_endpoint,
                             const QByteArray &with_key) {
        return peer_enrollment::make_request(for_endpoint, with_key, uuid(), deadline, clock);
    };
    // Built once and sent twice: the second copy has the same id, nonce and signature as the
    // first.
    const QJsonObject replayed = request(now + 1000, endpoint, key);
    QJsonObject wrong_method = request(now + 1000, endpoint, key);
    wrong_method.insert("method", "ipc.peer.enrollment.v2");
    // Changing the method breaks the old signature. Signing again makes the message authentic, so
    // the method is what gets it refused.
    wrong_method = sign_ipc_request(wrong_method, key, clock);

    // A deadline must lie after now and at most 3000 ms ahead, so 0 and 3001 fail and 3000 passes.
    // The row with the other key signs with the raw secret in place of the derived key. The order
    // counts at the end: the first use has to come before its replay.
    const struct
    {
        const char *name;
        QByteArray message;
        bool granted;
    } cases[] = {
        {"deadline now", peer_enrollment::encode(request(now, endpoint, key)), false},
        {"deadline 3001 ahead", peer_enrollment::encode(request(now + 3001, endpoint, key)),
         false},
        {"other profile", peer_enrollment::encode(request(now + 1000, test_endpoint(), key)),
         false},
        {"other key", peer_enrollment::encode(request(now + 1000, endpoint, secret())), false},
        {"wrong method", peer_enrollment::encode(wrong_method), false},
        {"two lines", peer_enrollment::encode(request(now + 1000, endpoint, key)) + "{}\n",
         false},
        {"too long", QByteArray(5000, ' '), false},
        {"deadline 3000 ahead", peer_enrollment::encode(request(now + 3000, endpoint, key)),
         true},
        {"first use", peer_enrollment::encode(replayed), true},
        {"replay", peer_enrollment::encode(replayed), false},
    };
    for (const auto &c : cases) {
        // The log runs through all rows, so each one is judged by the difference: one call for a
        // grant and none for a refusal.
        const int calls_before = log.calls;
        const QByteArray answer = exchange(endpoint, c.message);
        EXPECT_EQ(!answer.isEmpty(), c.granted) << c.name;
        EXPECT_EQ(log.calls - calls_before, c.granted ? 1 : 0) << c.name;
        if (c.granted) {
            const std::optional<QJsonObject> response = peer_enrollment::decode(answer);
            ASSERT_TRUE(response) << c.name;
            EXPECT_EQ(response->value("result").toObject().value("endpoint").toString(),
                      log.grant.endpoint);
        }
    }
}

TEST(DesktopIpcPeerEnrollment, ThirtyThirdConnectionIsAbortedAtOnce)
{
    ipc_test_application();
    const QString endpoint = test_endpoint();
    GrantLog log;
    PeerEnrollmentServer server(nullptr);
    ASSERT_TRUE(server.start(endpoint, secret(), "l", "e", log.callback()));
    // The sockets are kept open without sending anything, because each open connection holds one
    // ticket.
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < kPeerEnrollmentMaxTickets; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(peer_enrollment::auxiliary(endpoint));
        // Waiting after each connection makes sure all places are taken before the extra one
        // arrives.
        ASSERT_TRUE(run_event_loop_until([&] { return server.live_tickets() == i + 1; }));
    }
    QLocalSocket extra;
    bool closed = false;
    QObject::connect(&extra, &QLocalSocket::disconnected, [&] { closed = true; });
    extra.connectToServer(peer_enrollment::auxiliary(endpoint));
    // Two seconds are less than the lifetime of a silent connection, so the close can't be
    // mistaken for an expiry.
    EXPECT_TRUE(run_event_loop_until([&] { return closed; }, 2000));
    EXPECT_EQ(server.live_tickets(), kPeerEnrollmentMaxTickets);
    server.stop();
    idle.clear();
    EXPECT_TRUE(run_event_loop_until([&] { return server.live_tickets() == 0; }));
}

TEST(DesktopIpcPeerEnrollment, OneServerPerEndpointAndStaleSocketsAreReplaced)
{
    ipc_test_application();
    const QString endpoint = test_endpoint();
    GrantLog log;
    PeerEnrollmentServer first(nullptr);
    PeerEnrollmentServer second(nullptr);
    ASSERT_TRUE(first.start(endpoint, secret(), "l", "e", log.callback()));
    // The endpoint and secret are both valid, so the refusal comes from the first server that
    // still runs. Stopping that one frees the endpoint for the start further down.
    EXPECT_FALSE(second.start(endpoint, secret(), "l", "e", log.callback())) << "lock held";
    first.stop();

    // A socket file nobody listens on any more, as a crashed agent leaves it.
    const QByteArray path = peer_enrollment::auxiliary(endpoint).toUtf8();
    // Binding creates the socket file and closing the descriptor leaves it behind, so the path
    // exists but nobody accepts connections on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed, so the copied path stays terminated as long as it is shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.constData(), path.size());
    ::unlink(path.constData());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    // A leftover file must not block a new server: with the lock free, it takes the path over.
    EXPECT_TRUE(second.start(endpoint, secret(), "l", "e", log.callback()));

    PeerEnrollmentServer invalid(nullptr);
    EXPECT_FALSE(invalid.start(test_endpoint(), QByteArray(31, 'x'), "l", "e", log.callback()));
    second.stop();
    QFile::remove(QString::fromUtf8(path));
    QFile::remove(QString::fromUtf8(path) + ".lock");
}

TEST(DesktopIpcPeerEnrollment, SilentOrUnfinishedClientsAreDroppedAfterTheLifetime)
{
    ipc_test_application();
    const QString endpoint = test_endpoint();
    GrantLog log;
    PeerEnrollmentServer server(nullptr);
    ASSERT_TRUE(server.start(endpoint, secret(), "l", "e", log.callback()));
    const QByteArray key = peer_enrollment::key(secret(), endpoint);
    // The whole request is there except for the final newline. A server that didn't wait for the
    // end of the line would grant it.
    const QByteArray unfinished =
        peer_enrollment::encode(peer_enrollment::make_request(
                                    endpoint, key, uuid(), ipc_wall_clock_ms() + 1000))
            .chopped(1);
    QLocalSocket silent, partial;
    int closed = 0;
    for (QLocalSocket *socket : {&silent, &partial}) {
        QObject::connect(socket, &QLocalSocket::disconnected, [&] { ++closed; });
        socket->connectToServer(peer_enrollment::auxiliary(endpoint));
    }
    partial.write(unfinished);
    QElapsedTimer elapsed;
    elapsed.start();
    // Covers both kinds of client at once: one that never writes and one that stops partway.
    ASSERT_TRUE(run_event_loop_until([&] { return closed == 2; }, 6000));
    // The lower bound shows that the clients were given time and not dropped at once. It leaves
    // some slack because the timer starts after the connections were made.
    EXPECT_GE(elapsed.elapsed(), 2500);
    EXPECT_EQ(log.calls, 0);
    EXPECT_TRUE(run_event_loop_until([&] { return server.live_tickets() == 0; }));
}

} // namespace desktop_ipc_peer_enrollment_test
