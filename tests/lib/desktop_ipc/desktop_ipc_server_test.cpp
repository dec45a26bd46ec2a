// LocalRpcServer over real local sockets and its real threads, with a client built on the
// channel functions.

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_testing.h"

#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include "core/logger.h"
#include "core/native_process_memory.h"
#include "core/native_process_memory_testing.h"

#include "ipc_test_application.h"
#include "ipc_test_client.h"
#include "qt_gtest_print.h"
#include "support/wait_until.h"

#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorlen::desktop::ipc;
using vorlen::desktop::ipc::testing::IpcTestClient;
using vorlen::desktop::ipc::testing::kWaitMs;

namespace {

// Server and clients must be given the same 32 bytes, since the handshake and the request proofs
// are made with them.
QByteArray test_secret()
{
    return QByteArray(32, '\x5a');
}

// A gate a test opens once: threads parked on it wait for a real event, not for time.
class Gate
{
public:
    Gate() = default;
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    // A failed test must not leave a thread parked.
    ~Gate() { open(); }
    // Counts the caller and announces it before blocking, so wait_for_waiters() can return while
    // this thread is parked. Once the gate is open the predicate is already true and later callers
    // pass straight through.
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Blocks until that many calls to wait() have been made. The number is cumulative: waiting_ is
    // not lowered when a thread leaves, so a test that needs a second arrival has to ask for 2.
    void wait_for_waiters(int count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }
    // A hook that parks only its first caller here.
    std::function<void()> first_call_waits()
    {
        // The returned hook keeps a plain pointer to this gate, so the gate has to outlive its
        // use. That is why the tests declare the gate ahead of the HookReset and the server:
        // locals are destroyed in reverse order.
        return [this] {
            // exchange() hands the old true value to exactly one caller, even when several threads
            // arrive at once. The others see false and go on without parking.
            if (first_.exchange(false))
                wait();
        };
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a thread that has just found the gate closed cannot fall asleep
        // after the notification and miss it.
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // Serves two conditions, the opening and the waiter count, hence notify_all: notify_one could
    // wake a thread that waits for the other condition.
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
    // Atomic because the hook reads it without taking mutex_.
    std::atomic<bool> first_{true};
};

// Clears the fault switches however the test ends.
struct HookReset
{
    HookReset() = default;
    HookReset(const HookReset &) = delete;
    HookReset &operator=(const HookReset &) = delete;
    // The hooks are set through free functions and so belong to the whole process, while their
    // callables refer to locals of one test. One left in place would reach into a finished stack
    // frame during a later test.
    ~HookReset()
    {
        set_event_preflight_hook_for_tests({});
        set_outbound_encoder_hook_for_tests({});
        set_outbound_encoder_posted_hook_for_tests({});
        set_dedicated_close_hook_for_tests({});
        set_handshake_deadline_for_tests(0);
    }
};

// The runtime's stand-in: an object on its own thread on which deferred handlers run.
class RuntimeThread
{
public:
    // The context is created without a parent, because Qt does not move an object that has one to
    // another thread. Whatever is queued to it then runs in thread_'s event loop, and the thread's
    // name lets a test tell where a handler ran.
    RuntimeThread()
    {
        thread_.setObjectName(QStringLiteral("TestRuntime"));
        context_ = new QObject;
        context_->moveToThread(&thread_);
        thread_.start();
    }
    ~RuntimeThread()
    {
        // The context belongs to the other thread, so it is deleted there: the deferred delete is
        // queued first, and QThread still handles it while finishing. The wait() must come last,
        // since destroying a QThread that is still running aborts the process.
        context_->deleteLater();
        thread_.quit();
        thread_.wait();
    }
    QObject *context() const { return context_; }

private:
    QThread thread_;
    QObject *context_ = nullptr;
};

// The count signal comes from the I/O thread; it is relayed to this thread's event loop.
bool wait_for_client_count(LocalRpcServer &server, int expected)
{
    // Returns true once the server reports the expected number of clients, or false if it does not
    // get there within ten seconds. It runs a local event loop, so other events of this thread,
    // such as socket signals, are handled meanwhile.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(
        &server, &LocalRpcServer::connected_client_count_changed, &loop,
        [&](int count) {
            // Runs inside exec() because the connection is queued. A direct call from the I/O
            // thread could reach quit() before exec() had started, and that quit would be lost.
            if (count == expected)
                loop.quit();
        },
        Qt::QueuedConnection);
    // Checked after connecting: a change that falls between the two steps is then seen either here
    // or through the signal. The other order would leave a gap in which it could be missed.
    if (server.connected_client_count() == expected)
        return true;
    deadline.start(10000);
    loop.exec();
    // The loop also ends on the deadline, and the count may have moved on since the signal, so the
    // answer comes from a fresh read.
    return server.connected_client_count() == expected;
}

// Gives each test its own directory, endpoint and runtime thread. Servers are locals of the test
// bodies and therefore go before these members, so the deferred context is still alive while a
// server shuts down.
class LocalRpcServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ipc_test_application();
        ASSERT_TRUE(dir_.isValid());
        endpoint_ = dir_.filePath(QStringLiteral("agent.sock"));
    }

    // The agent's configuration: dedicated threads and immediate acknowledgements.
    std::unique_ptr<LocalRpcServer> make_dedicated(QObject *deferred_context)
    {
        // Everything is configured before the caller runs listen(). Tests that need other
        // behaviour replace one handler on the returned server and keep the rest.
        auto server = std::make_unique<LocalRpcServer>();
        server->enable_dedicated_io_thread(true);
        server->enable_immediate_acknowledgements(true);
        server->set_auth_secret(test_secret());
        server->set_deferred_handler(
            [this](const QJsonObject &request, LocalRpcServer::FinalReply reply) {
                // Recorded so that a test can prove the handler ran on the thread of
                // deferred_context and not on one of the server's own.
                deferred_thread_ = QThread::currentThread()->objectName();
                reply(make_success_response(request_id(request),
                                            {{QStringLiteral("echo"), request_method(request)}}));
            },
            deferred_context);
        // The control handler sees a request first. For "agent.status" it returns a response,
        // which goes straight back. For "transfers.list" it returns nullopt, so the client gets an
        // acknowledgement, the deferred handler runs, and its reply arrives as a completion event.
        server->set_control_handler(
            [this](const QJsonObject &request) -> std::optional<QJsonObject> {
                control_thread_ = QThread::currentThread()->objectName();
                if (request_method(request) != QLatin1String("agent.status"))
                    return std::nullopt;
                return make_success_response(request_id(request),
                                             {{QStringLiteral("state"), QStringLiteral("ready")}});
            });
        return server;
    }

    // The application object exists before the runtime thread starts.
    struct ApplicationFirst
    {
        // Member initialisation comes before SetUp(), so the call in SetUp() would be too late for
        // runtime_, whose constructor starts a thread. This member has to stay declared ahead of
        // runtime_.
        ApplicationFirst() { ipc_test_application(); }
    } application_;
    // Connected, handshaken and past one authenticated request, so events reach it.
    static bool authenticate(IpcTestClient &client)
    {
        if (!client.connect_and_handshake())
            return false;
        // The reply is consumed here, so the next message a test reads from this client belongs to
        // the test's own traffic.
        client.request(QStringLiteral("auth"), QStringLiteral("agent.status"));
        return client.next().has_value();
    }

    QTemporaryDir dir_;
    QString endpoint_;
    // The handlers write these two strings on other threads. The tests read them after the
    // matching reply has arrived, when the write is already done.
    QString deferred_thread_;
    QString control_thread_;
    RuntimeThread runtime_;
};

TEST_F(LocalRpcServerTest, AnswersControlAndDeferredRequestsOverTheSealedChannel)
{
    const auto server = make_dedicated(runtime_.context());
    QString error;
    ASSERT_TRUE(server->listen(endpoint_, &error)) << error.toStdString();
    struct stat socket_file {};
    // lstat() does not follow a symbolic link, so the mode checked is that of the directory entry
    // itself.
    ASSERT_EQ(::lstat(endpoint_.toUtf8().constData(), &socket_file), 0);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and
    // write for the owner with nothing else set.
    EXPECT_EQ(socket_file.st_mode & 07777, 0600u);

    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_and_handshake());

    client.request(QStringLiteral("r1"), QStringLiteral("agent.status"));
    const auto status = client.next();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("id").toString(), "r1");
    EXPECT_EQ(status->value("result").toObject().value("state").toString(), "ready");
    EXPECT_EQ(control_thread_, "DesktopIpcControl");

    for (const QString &id : {QStringLiteral("r2"), QStringLiteral("r3")})
        client.request(id, QStringLiteral("transfers.list"));
    // Each deferred request: its acknowledgement, then the completion event.
    QStringList seen;
    // Completion events are numbered from 1 without gaps; acknowledgements carry no event number
    // and do not advance the count.
    std::int64_t expected_sequence = 1;
    // Two requests give four messages, an acknowledgement and a completion for each.
    for (int i = 0; i < 4; ++i) {
        const auto message = client.next();
        ASSERT_TRUE(message) << client.failures.join(',').toStdString();
        if (message->value("accepted").toBool()) {
            seen << QStringLiteral("accepted:") + message->value("id").toString();
            continue;
        }
        const RpcEvent event = parse_event(*message);
        ASSERT_EQ(event.event, "agent.requestCompleted");
        EXPECT_EQ(event.sequence, expected_sequence++);
        const RpcResponse response = parse_request_completion(*message);
        EXPECT_TRUE(response.ok);
        EXPECT_EQ(response.result.value("echo").toString(), "transfers.list");
        seen << QStringLiteral("done:") + response.id;
    }
    // The order is checked just where it is fixed: r2 is acknowledged before it completes, and it
    // completes before r3. The acknowledgement of r3 may come before or after r2's completion.
    EXPECT_EQ(seen.indexOf("accepted:r2") < seen.indexOf("done:r2"), true);
    EXPECT_EQ(seen.indexOf("done:r2") < seen.indexOf("done:r3"), true);
    EXPECT_EQ(deferred_thread_, "TestRuntime");
    EXPECT_TRUE(client.failures.isEmpty()) << client.failures.join(',').toStdString();
}

// The control stage has its own thread: a runtime stuck in a handler does not hold it up, and
// a handler that throws fails only its own request.
TEST_F(LocalRpcServerTest, BusyRuntimeDoesNotDelayControlRequests)
{
    Gate runtime_busy;
    auto server = make_dedicated(runtime_.context());
    // Replaces the echo handler from make_dedicated(); the control handler stays, so
    // "agent.status" is still answered without the runtime.
    server->set_deferred_handler(
        [&](const QJsonObject &request, LocalRpcServer::FinalReply reply) {
            // The exception leaves the handler without a reply having been given. The client still
            // gets a completion for this id, with the code internal_error.
            if (request_method(request) == QLatin1String("explode"))
                throw std::runtime_error("handler bug");
            runtime_busy.wait();
            reply(make_success_response(request_id(request), {}));
        },
        runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_and_handshake());
    client.request(QStringLiteral("slow"), QStringLiteral("vault.sync"));
    ASSERT_TRUE(client.next()); // accepted
    // The acknowledgement says nothing about the handler having started. Waiting for the parked
    // thread makes sure that the next request is sent while the runtime is really blocked.
    runtime_busy.wait_for_waiters(1);
    client.request(QStringLiteral("hello"), QStringLiteral("agent.status"));
    const auto hello = client.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->value("id").toString(), "hello");
    runtime_busy.open();
    // The completion can exist only now that the gate is open, so the reply to "hello" above did
    // overtake the earlier request.
    const auto done = client.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(parse_request_completion(*done).id, "slow");

    client.request(QStringLiteral("boom"), QStringLiteral("explode"));
    ASSERT_TRUE(client.next()); // accepted
    const auto failed = client.next();
    ASSERT_TRUE(failed);
    const RpcResponse response = parse_request_completion(*failed);
    EXPECT_EQ(response.id, "boom");
    EXPECT_EQ(response.error_code, "internal_error");
    // Shows that the connection and the control stage survive the exception.
    client.request(QStringLiteral("after"), QStringLiteral("agent.status"));
    ASSERT_TRUE(client.next());
}

TEST_F(LocalRpcServerTest, BroadcastsReachEveryAuthenticatedPeerInOrder)
{
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient first(endpoint_, test_secret());
    IpcTestClient second(endpoint_, test_secret());
    IpcTestClient silent(endpoint_, test_secret());
    for (IpcTestClient *client : {&first, &second, &silent})
        ASSERT_TRUE(client->connect_and_handshake());
    // Only a peer that has authenticated a request receives events.
    for (IpcTestClient *client : {&first, &second}) {
        client->request(QStringLiteral("s"), QStringLiteral("agent.status"));
        ASSERT_TRUE(client->next());
    }
    // Three events fit into the event room of four that a later test measures, so none of them can
    // overflow even if the preflight has not run yet.
    for (int sequence = 1; sequence <= 3; ++sequence)
        server->broadcast_event(QStringLiteral("agent.transferQueueChanged"), sequence,
                                {{QStringLiteral("n"), sequence}});
    for (IpcTestClient *client : {&first, &second}) {
        for (int sequence = 1; sequence <= 3; ++sequence) {
            const auto message = client->next();
            ASSERT_TRUE(message);
            const RpcEvent event = parse_event(*message);
            EXPECT_EQ(event.event, "agent.transferQueueChanged");
            EXPECT_EQ(event.sequence, sequence);
        }
    }
    // This peer finished the handshake but sent no request. The short wait is enough, since the
    // other two peers have already received all three events.
    EXPECT_FALSE(silent.next(200));
}

// The window counts its connection as authenticated only when the reply to its hello has
// arrived, and fails a connection on which an event comes first.
TEST_F(LocalRpcServerTest, EventBroadcastWhileTheFirstReplyIsPendingDoesNotOvertakeIt)
{
    Gate hello_held;
    auto server = make_dedicated(runtime_.context());
    server->set_control_handler([&](const QJsonObject &request) -> std::optional<QJsonObject> {
        // The handler blocks the control thread, which also answers the other peers. The witness
        // therefore has to be authenticated before the window sends its hello.
        if (request_method(request) == QLatin1String("agent.hello"))
            hello_held.wait();
        return make_success_response(request_id(request), {});
    });
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient witness(endpoint_, test_secret());
    ASSERT_TRUE(authenticate(witness));
    IpcTestClient window(endpoint_, test_secret());
    ASSERT_TRUE(window.connect_and_handshake());
    window.request(QStringLiteral("h"), QStringLiteral("agent.hello"));
    // From here the window's request is known to be in the handler, with its reply not yet
    // written.
    hello_held.wait_for_waiters(1);

    server->broadcast_event(QStringLiteral("agent.snapshotChanged"), 1, {});
    // The witness receiving event 1 proves that the broadcast has been distributed while the
    // window's reply was still held. Without it, the broadcast might be handled after the gate
    // opens and the test would prove nothing.
    const auto seen_by_witness = witness.next();
    ASSERT_TRUE(seen_by_witness);
    EXPECT_EQ(parse_event(*seen_by_witness).sequence, 1);
    hello_held.open();
    const auto first = window.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(object_is_event(*first));
    EXPECT_EQ(first->value("id").toString(), "h");

    // The window's next message is event 2, so event 1 was left out for it and not merely delayed
    // until after the reply.
    server->broadcast_event(QStringLiteral("agent.snapshotChanged"), 2, {});
    const auto next = window.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(parse_event(*next).sequence, 2);
    EXPECT_TRUE(window.failures.isEmpty()) << window.failures.join(',').toStdString();
}

TEST_F(LocalRpcServerTest, SecondServerOnTheEndpointIsRefusedByTheLease)
{
    const auto owner = make_dedicated(runtime_.context());
    ASSERT_TRUE(owner->listen(endpoint_));
    LocalRpcServer second;
    second.set_auth_secret(test_secret());
    QString error;
    // The refusal comes from listen() itself and with its own message, before the second server
    // can touch the owner's socket.
    EXPECT_FALSE(second.listen(endpoint_, &error));
    EXPECT_EQ(error, "IPC endpoint is already owned or its lease is unavailable.");
    // The owner still answers, so the failed attempt did not remove or replace its socket file.
    EXPECT_TRUE(LocalRpcServer::endpoint_is_alive(endpoint_, 250));
}

TEST_F(LocalRpcServerTest, StaleSocketFileOfACrashedOwnerIsReplaced)
{
    // A socket file with nobody listening, as a killed agent leaves it.
    {
        // bind() creates the socket file and close() does not unlink it. As listen() is not
        // called, the file stays behind with nobody to accept a connection.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = endpoint_.toUtf8();
        // The address is zero-initialised, so the copied path ends in a null byte. This needs a
        // path shorter than sun_path, which has 108 bytes on Linux.
        std::memcpy(address.sun_path, path.constData(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(QFileInfo::exists(endpoint_));
    LocalRpcServer server;
    server.set_auth_secret(test_secret());
    QString error;
    EXPECT_TRUE(server.listen(endpoint_, &error)) << error.toStdString();
}

TEST_F(LocalRpcServerTest, ListenRefusesAnEmptyEndpointAndAMissingSecret)
{
    LocalRpcServer server;
    QString error;
    // The endpoint is valid here, so the missing secret is the sole reason for the refusal. The
    // second attempt turns this round: the secret is set and the name consists of blanks, which
    // count as empty.
    EXPECT_FALSE(server.listen(endpoint_, &error));
    EXPECT_EQ(error, "IPC auth secret is missing or invalid");
    server.set_auth_secret(test_secret());
    EXPECT_FALSE(server.listen(QStringLiteral("   "), &error));
    EXPECT_EQ(error, "IPC endpoint name is empty");
}

TEST_F(LocalRpcServerTest, ShutdownClosesEveryPeerAndRemovesTheSocketFile)
{
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient first(endpoint_, test_secret());
    IpcTestClient second(endpoint_, test_secret());
    ASSERT_TRUE(first.connect_and_handshake());
    ASSERT_TRUE(second.connect_and_handshake());
    first.request(QStringLiteral("s"), QStringLiteral("agent.status"));
    ASSERT_TRUE(first.next());
    // The second client has sent no request, yet it is counted: the handshake is enough for the
    // count, while events need an authenticated request.
    EXPECT_EQ(server->connected_client_count(), 2);

    // After close() returns, the count is already zero and the socket file is gone; the checks
    // below do not wait for either.
    server->close();
    EXPECT_TRUE(first.wait_disconnected());
    EXPECT_TRUE(second.wait_disconnected());
    EXPECT_FALSE(QFileInfo::exists(endpoint_));
    EXPECT_EQ(server->connected_client_count(), 0);
    // The lease went with the listener: the endpoint can be served again.
    EXPECT_TRUE(server->listen(endpoint_));
}

TEST_F(LocalRpcServerTest, PlainRequestBeforeTheHandshakeClosesWithoutAnswer)
{
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_only());
    // The request is correctly signed, so the missing handshake is the one thing wrong with it.
    client.send(client.signed_request(QStringLiteral("x"), QStringLiteral("agent.status")));
    EXPECT_TRUE(client.wait_disconnected());
    // The connection ends without even an error message, unlike a bad proof after the handshake,
    // which is answered.
    EXPECT_FALSE(client.next(100));
}

TEST_F(LocalRpcServerTest, BadProofsGetTheirAuthenticationErrors)
{
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_and_handshake());

    // Read once, so the stale case has a fixed time: its proof is dated 301000 ms, that is 301 s,
    // before this moment.
    const std::int64_t now = ipc_wall_clock_ms();
    const struct
    {
        QJsonObject request;
        const char *code;
    } cases[] = {
        {make_request(QStringLiteral("u"), QStringLiteral("agent.status"), {}),
         "ipc_auth_required"},
        {client.signed_request(QStringLiteral("o"), QStringLiteral("agent.status"), {},
                               [now] { return now - 301000; }),
         "ipc_auth_stale"},
        {make_request(QString(300, QLatin1Char('x')), QString(), {}), "invalid_request"},
    };
    // All cases run over one connection, so a rejected request does not close it. The last one is
    // unsigned as well, yet it gets invalid_request and not ipc_auth_required: the shape of a
    // request is checked before its proof.
    for (const auto &c : cases) {
        client.send(c.request);
        const auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("error").toObject().value("code").toString(), c.code);
    }
    // Built once and sent twice, so both messages carry the same proof. Signing again for the
    // second send would produce a new request and not a replay.
    const QJsonObject once = client.signed_request(QStringLiteral("once"),
                                                   QStringLiteral("agent.status"));
    client.send(once);
    ASSERT_TRUE(client.next());
    client.send(once);
    const auto replay = client.next();
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->value("error").toObject().value("code").toString(), "ipc_auth_replay");
}

TEST_F(LocalRpcServerTest, LargeRequestIsOpenedOnTheDecodePool)
{
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_and_handshake());
    client.request(QStringLiteral("big"), QStringLiteral("agent.status"),
                   {{QStringLiteral("blob"), QString(70000, QLatin1Char('b'))}});
    // Sent while the large request may still be in work. The replies must nevertheless come in the
    // order of the requests, so a quick small request may not overtake a slow large one.
    client.request(QStringLiteral("small"), QStringLiteral("agent.status"));
    const auto big = client.next();
    const auto small = client.next();
    ASSERT_TRUE(big && small);
    EXPECT_EQ(big->value("id").toString(), "big");
    EXPECT_EQ(small->value("id").toString(), "small");
}

TEST_F(LocalRpcServerTest, PendingLimitAnswersBackpressureAndRecovers)
{
    // The handler fills the list on the runtime thread while the test reads it on its own. Both
    // locals are declared before the server, so they outlive the handler that refers to them.
    std::mutex mutex;
    std::vector<LocalRpcServer::FinalReply> held;
    auto server = make_dedicated(runtime_.context());
    server->set_deferred_handler(
        [&](const QJsonObject &request, LocalRpcServer::FinalReply reply) {
            std::lock_guard lock(mutex);
            // Stores a callable that ignores its argument and answers with the id captured here,
            // so the test can finish a request later without knowing its id.
            held.push_back([reply, id = request_id(request)](const QJsonObject &) {
                reply(make_success_response(id, {}));
            });
        },
        runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_and_handshake());
    // In batches, reading each acknowledgement, so the peer's own queue never fills.
    for (int batch = 0; batch < 32; ++batch) {
        // The ids run from p0 to p255: the last one is 31 * 8 + 7. After the loop 256 requests are
        // pending and not one has been completed.
        for (int i = 0; i < 8; ++i)
            client.request(QStringLiteral("p%1").arg(batch * 8 + i), QStringLiteral("slow"));
        for (int i = 0; i < 8; ++i) {
            const auto ack = client.next();
            ASSERT_TRUE(ack);
            ASSERT_TRUE(ack->value("accepted").toBool());
        }
    }
    // Request number 257 is the first above the limit. It is refused with its own id and marked
    // retryable, and the connection stays open.
    client.request(QStringLiteral("over"), QStringLiteral("slow"));
    const auto refused = client.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("id").toString(), "over");
    const QJsonObject refusal = refused->value("error").toObject();
    EXPECT_EQ(refusal.value("code").toString(), "ipc_backpressure");
    EXPECT_EQ(refusal.value("message").toString(), "Too many pending UI requests");
    EXPECT_TRUE(refusal.value("retryable").toBool());

    LocalRpcServer::FinalReply first;
    {
        std::lock_guard lock(mutex);
        // Copied under the lock, not referenced: the runtime thread may still be appending, and
        // growth of the vector would move its elements.
        first = held.front();
    }
    first({});
    const auto completed = client.next();
    ASSERT_TRUE(completed);
    EXPECT_EQ(parse_request_completion(*completed).id, "p0");
    // Completing p0 brought the number of pending requests down to 255, so there is room for
    // exactly one more.
    client.request(QStringLiteral("again"), QStringLiteral("slow"));
    const auto accepted = client.next();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->value("accepted").toBool());
}

TEST_F(LocalRpcServerTest, SixtyFifthConnectionIsRefused)
{
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    // The clients are held by pointer, because they own sockets that can be neither copied nor
    // moved when the vector grows.
    std::vector<std::unique_ptr<IpcTestClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<IpcTestClient>(endpoint_, test_secret()));
        ASSERT_TRUE(clients.back()->connect_and_handshake()) << i;
    }
    EXPECT_EQ(server->connected_client_count(), 64);
    IpcTestClient extra(endpoint_, test_secret());
    // The result is ignored on purpose: the kernel can complete a connect to a listening socket
    // before the server has looked at it. What counts is the disconnect that follows.
    extra.connect_only();
    EXPECT_TRUE(extra.wait_disconnected());
    EXPECT_EQ(server->connected_client_count(), 64);

    clients.front()->socket().disconnectFromServer();
    // The server learns of the disconnect on its I/O thread, some time later. Connecting at once
    // could still meet 64 counted clients and be refused.
    ASSERT_TRUE(wait_for_client_count(*server, 63));
    IpcTestClient next(endpoint_, test_secret());
    EXPECT_TRUE(next.connect_and_handshake());
}

// Sockets that never start the handshake have places of their own and a deadline: a hundred of
// them held open neither take the last place of an authenticated client nor stay past the
// deadline.
TEST_F(LocalRpcServerTest, SilentSocketsNeitherLockAClientOutNorOutstayTheHandshakeDeadline)
{
    HookReset reset;
    Logger::ResetForTesting();
    // The log goes into the test's directory as silent.log, which is read back at the end to count
    // the warnings.
    Logger::Init("silent", triv::trace, 1 << 20, 1, dir_.path().toStdString(), false);
    constexpr int kDeadlineMs = 2000;
    // Shortened before the server listens, so that the first socket already gets this deadline;
    // HookReset puts the setting back to 0.
    set_handshake_deadline_for_tests(kDeadlineMs);
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    std::vector<std::unique_ptr<IpcTestClient>> others;
    // These 63 clients leave one of the 64 places free, the one the authenticated client takes
    // below.
    for (int i = 0; i < 63; ++i) {
        others.push_back(std::make_unique<IpcTestClient>(endpoint_, test_secret()));
        ASSERT_TRUE(others.back()->connect_and_handshake()) << i;
    }

    struct Silent
    {
        QLocalSocket socket;
        // A value of -1 means that it has not happened yet; other values are milliseconds on the
        // shared clock.
        qint64 connected_ms = -1;
        qint64 closed_ms = -1;
    };
    // Declared ahead of the sockets because their disconnect handlers read it, and a handler may
    // still run while the sockets are being destroyed.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<Silent>> silent;
    for (int i = 0; i < 100; ++i) {
        auto peer = std::make_unique<Silent>();
        // The object lives on the heap, so this pointer stays valid when the unique_ptr moves into
        // the vector and when the vector grows.
        Silent *raw = peer.get();
        QObject::connect(&peer->socket, &QLocalSocket::disconnected,
                         [raw, &clock] { raw->closed_ms = clock.elapsed(); });
        peer->socket.connectToServer(endpoint_);
        ASSERT_TRUE(peer->socket.waitForConnected(kWaitMs)) << i;
        peer->connected_ms = clock.elapsed();
        silent.push_back(std::move(peer));
    }

    IpcTestClient client(endpoint_, test_secret());
    // The silent sockets have been opened by now and have sent nothing; the client must still get
    // in and be answered.
    ASSERT_TRUE(authenticate(client));
    // Divides the silent sockets into those already closed when the client was served and those
    // still held at that moment.
    const qint64 served_ms = clock.elapsed();

    for (const auto &peer : silent) {
        if (peer->closed_ms >= 0)
            continue;
        // The spy is created before closed_ms is read again. While it waits, the event loop also
        // delivers the disconnects of the other sockets, so many later rounds find their socket
        // closed and skip the wait.
        QSignalSpy closed(&peer->socket, &QLocalSocket::disconnected);
        ASSERT_TRUE(peer->closed_ms >= 0 || closed.wait(kWaitMs));
    }
    int held_while_served = 0;
    for (const auto &peer : silent) {
        // Sockets closed by this time may have been dropped for lack of room, so the deadline says
        // nothing about them and they are left out.
        if (peer->closed_ms <= served_ms)
            continue;
        ++held_while_served;
        // A coarse timer may fire up to 5 % early.
        EXPECT_GE(peer->closed_ms - peer->connected_ms, kDeadlineMs * 9 / 10);
    }
    // Without this check the loop above could pass with no socket measured at all.
    EXPECT_GT(held_while_served, 0);

    // The client stays, past the deadline too.
    ASSERT_TRUE(wait_for_client_count(*server, 64));
    client.request(QStringLiteral("after"), QStringLiteral("agent.status"));
    const auto after = client.next();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->value("ok").toBool());

    // A hundred drops inside one interval make one warning.
    Logger::ResetForTesting();
    QFile log(dir_.filePath(QStringLiteral("silent.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The trailing space belongs to the search text, so a longer event name with the same
    // beginning would not be counted.
    EXPECT_EQ(QString::fromUtf8(log.readAll()).count(QStringLiteral("desktop_ipc sockets_dropped ")),
              1);
}

TEST_F(LocalRpcServerTest, PeerOfAnotherUserCannotConnect)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    // QTemporaryDir creates its directory for the owner alone. Opening it lets the other user
    // reach the socket path, so that a refusal comes from the endpoint and not from the directory.
    ASSERT_EQ(::chmod(dir_.path().toUtf8().constData(), 0755), 0);
    // Converted before the fork: the process has several threads, so the child should keep to
    // plain system calls and not allocate.
    const QByteArray path = endpoint_.toUtf8();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, since after setuid() the process no longer has the right
        // to do it. Exit code 2 means the switch failed, 1 that the connect succeeded and 0 that
        // it was refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), path.size());
        const int connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address),
                                        sizeof(address));
        ::_exit(connected == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connect was not refused";
    EXPECT_EQ(server->connected_client_count(), 0);
}

// Records every counted peer close; the server reports them on its own thread.
class PeerCloses
{
public:
    // The observer is process-wide and captures this object, so one instance at a time can be in
    // use. Tests declare it before the server, so closes that happen during the server's
    // destruction still find it alive.
    PeerCloses()
    {
        set_peer_close_observer_for_tests([this](const QString &reason) {
            std::lock_guard lock(mutex_);
            reasons_ << reason;
        });
    }
    ~PeerCloses() { set_peer_close_observer_for_tests({}); }
    // Returns a copy taken under the lock, so the caller can compare it while the server goes on
    // reporting.
    QStringList reasons() const
    {
        std::lock_guard lock(mutex_);
        return reasons_;
    }

private:
    // Mutable so that the const reasons() can lock it.
    mutable std::mutex mutex_;
    QStringList reasons_;
};

TEST_F(LocalRpcServerTest, SlowReaderIsClosedAtTheWriteBacklogLimit)
{
    PeerCloses closes;
    const HookReset reset;
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient reader(endpoint_, test_secret());
    IpcTestClient stalled(endpoint_, test_secret());
    ASSERT_TRUE(authenticate(reader));
    ASSERT_TRUE(authenticate(stalled));
    // Each peer encodes its copies in order, one at a time: once both copies of event n are
    // being encoded, the stalled peer's event n - 1 is in its write buffer or closed it.
    std::atomic<int> encoder_jobs{0};
    // Set after both peers are authenticated, so their replies are not counted and the counter
    // starts with the first broadcast.
    set_outbound_encoder_hook_for_tests([&encoder_jobs] { ++encoder_jobs; });
    // The stalled peer stops reading; what the server holds for it may not grow past 16 MiB.
    stalled.socket().setReadBufferSize(65536);
    // The text has 1 << 20, or 1048576, characters, so an event takes about 1 MiB and some 16
    // unread events reach the 16 MiB limit.
    const QJsonObject payload{{QStringLiteral("blob"), QString(1 << 20, QLatin1Char('x'))}};
    int published = 0;
    // The bound of 40 ends the loop if the stalled peer is not closed at all; the check on
    // published below then fails.
    while (closes.reasons().isEmpty() && published < 40) {
        ++published;
        server->broadcast_event(QStringLiteral("test.bulk"), published, payload);
        // Reading every event keeps this peer's own backlog small, so the limit is reached for the
        // stalled peer alone.
        const auto event = reader.next();
        ASSERT_TRUE(event) << published;
        ASSERT_EQ(parse_event(*event).sequence, published);
        // The reader may run ahead of the stalled peer's queue; the count below holds only
        // while the stalled peer keeps up with what was published.
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return !closes.reasons().isEmpty() || encoder_jobs.load() >= 2 * published; },
            kWaitMs))
            << published;
    }
    // Exactly one entry: the stalled peer was closed once, for this reason, and the reader was not
    // closed.
    EXPECT_EQ(closes.reasons(), QStringList{QStringLiteral("outbound_write_backlog_overflow")});
    // About 16 events fill the limit; the few above that leave room for what the socket buffers
    // take in.
    EXPECT_LE(published, 20);
    reader.request(QStringLiteral("after"), QStringLiteral("agent.status"));
    const auto answer = reader.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("id").toString(), "after");
}

TEST_F(LocalRpcServerTest, OverflowingPeerIsClosedWhileOthersAreServed)
{
    PeerCloses closes;
    Gate gate;
    const HookReset reset;
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient busy(endpoint_, test_secret());
    IpcTestClient other(endpoint_, test_secret());
    ASSERT_TRUE(busy.connect_and_handshake());
    ASSERT_TRUE(other.connect_and_handshake());
    // The busy peer's first reply is held in its encoder, so its answers pile up behind it.
    set_outbound_encoder_hook_for_tests(gate.first_call_waits());
    busy.request(QStringLiteral("b0"), QStringLiteral("agent.status"));
    // Makes sure that b0's reply is the one parked. A later reply could otherwise be the first to
    // reach the hook.
    gate.wait_for_waiters(1);
    // With b0 this makes 33 answers owed to the peer, none of which can leave while the encoder is
    // held.
    for (int i = 1; i <= 32; ++i)
        busy.request(QStringLiteral("b%1").arg(i), QStringLiteral("agent.status"));
    EXPECT_TRUE(busy.wait_disconnected());
    EXPECT_EQ(closes.reasons(), QStringList{QStringLiteral("outbound_queue_overflow")});

    // Sent while the gate is still closed: one peer's parked encoder must not hold up the reply to
    // another.
    other.request(QStringLiteral("o"), QStringLiteral("agent.status"));
    const auto answer = other.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("id").toString(), "o");
    gate.open();
}

// The acknowledgement lane has one encoder slot for the whole process. An acknowledgement
// encoded while its server's close waits on the I/O thread is delivered only after the close
// ran; its slot must come back, or no server in the process acknowledges again.
TEST_F(LocalRpcServerTest, AcknowledgementPostedBehindACloseGivesItsEncoderSlotBack)
{
    // The two gates force one order across three threads: the encoder parks on the first, and the
    // I/O thread, inside the close, opens it and then waits on the second until the encoder has
    // posted its result.
    Gate encoding;
    Gate posted;
    const HookReset reset;
    auto first = make_dedicated(runtime_.context());
    ASSERT_TRUE(first->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(client.connect_and_handshake());
    // Parks just the first encode, which is the acknowledgement of "held". The second server's
    // encodes pass through.
    set_outbound_encoder_hook_for_tests(encoding.first_call_waits());
    set_outbound_encoder_posted_hook_for_tests([&] { posted.open(); });
    // The close holds the I/O thread until the acknowledgement has been posted behind it.
    set_dedicated_close_hook_for_tests([&] {
        // Releasing the encoder from inside the close is what puts its result behind the close in
        // the I/O thread's queue. Opening the gate before close() would let the result be
        // delivered normally.
        encoding.open();
        posted.wait();
    });
    client.request(QStringLiteral("held"), QStringLiteral("transfers.list"));
    // The acknowledgement now occupies the encoder slot, so the close that follows meets it in
    // use.
    encoding.wait_for_waiters(1);
    first->close();
    set_dedicated_close_hook_for_tests({});

    // A new server shows whether the slot came back, because it is shared by the process. Had it
    // been lost, the acknowledgement below would not arrive.
    const auto second = make_dedicated(runtime_.context());
    const QString second_endpoint = dir_.filePath(QStringLiteral("second.sock"));
    ASSERT_TRUE(second->listen(second_endpoint));
    IpcTestClient next(second_endpoint, test_secret());
    ASSERT_TRUE(next.connect_and_handshake());
    next.request(QStringLiteral("after"), QStringLiteral("transfers.list"));
    const auto acknowledgement = next.next();
    ASSERT_TRUE(acknowledgement) << next.failures.join(',').toStdString();
    EXPECT_TRUE(acknowledgement->value("accepted").toBool());
    EXPECT_EQ(acknowledgement->value("id").toString(), "after");
    const auto completion = next.next();
    ASSERT_TRUE(completion);
    EXPECT_EQ(parse_request_completion(*completion).id, "after");
}

// A snapshot held in preparation while the agent flushes three deltas and broadcasts the next
// snapshot: the newer snapshot replaces the waiting deltas instead of overflowing the mailbox.
TEST_F(LocalRpcServerTest, SnapshotAfterDeltaFlushDoesNotDisconnectClients)
{
    PeerCloses closes;
    Gate gate;
    const HookReset reset;
    // Set before the client authenticates, yet it is the first broadcast that parks: replies to
    // requests do not pass through the event preflight.
    set_event_preflight_hook_for_tests(gate.first_call_waits());
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(authenticate(client));

    server->broadcast_event(QStringLiteral("agent.snapshotChanged"), 1,
                            {{QStringLiteral("large"), QString(100000, QLatin1Char('s'))}});
    gate.wait_for_waiters(1);
    // These three wait behind the held snapshot. Together they make four retained events, the
    // whole room of the event path, so the next one fits only by replacing some.
    server->broadcast_event(QStringLiteral("agent.transferQueueChanged"), 2, {});
    server->broadcast_event(QStringLiteral("agent.relayTransfersChanged"), 3, {});
    server->broadcast_event(QStringLiteral("agent.vaultTransfersChanged"), 4, {});
    server->broadcast_event(QStringLiteral("agent.snapshotChanged"), 5, {});
    gate.open();

    QList<std::int64_t> sequences;
    for (int i = 0; i < 2; ++i) {
        const auto event = client.next();
        ASSERT_TRUE(event);
        sequences << parse_event(*event).sequence;
    }
    // Snapshot 1 was already in preparation and is delivered. Events 2, 3 and 4 are gone because
    // snapshot 5 took their place.
    EXPECT_EQ(sequences, (QList<std::int64_t>{1, 5}));
    // Answered over the same connection, so the client did not have to reconnect.
    client.request(QStringLiteral("still"), QStringLiteral("agent.status"));
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("id").toString(), "still");
    EXPECT_TRUE(closes.reasons().isEmpty());
}

TEST_F(LocalRpcServerTest, MailboxOverflowClosesAuthenticatedPeersThenEventsFlowAgain)
{
    PeerCloses closes;
    Gate gate;
    const HookReset reset;
    set_event_preflight_hook_for_tests(gate.first_call_waits());
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(authenticate(client));

    server->broadcast_event(QStringLiteral("test.event"), 1, {});
    gate.wait_for_waiters(1);
    // Event 1 is held and counts towards the room of four. Events 2 to 4 fill it and event 5 is
    // one too many; being no snapshot, it does not replace the waiting ones.
    for (int sequence = 2; sequence <= 5; ++sequence)
        server->broadcast_event(QStringLiteral("test.event"), sequence, {});
    gate.open();
    EXPECT_TRUE(client.wait_disconnected());
    EXPECT_EQ(closes.reasons(), QStringList{QStringLiteral("event_preflight_overflow")});

    // The closed connection is not revived, so a new client is needed. Event 6 reaching it shows
    // that the overflow left the event path usable.
    IpcTestClient next(endpoint_, test_secret());
    ASSERT_TRUE(authenticate(next));
    server->broadcast_event(QStringLiteral("test.event"), 6, {});
    const auto event = next.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(parse_event(*event).sequence, 6);
}

// A publisher that sends only while the event path has room keeps its peers, however slowly
// the preflight runs: this is what the agent's delta publisher relies on.
TEST_F(LocalRpcServerTest, EventRoomShrinksWithEachRetainedEventSoAPatientPublisherNeverOverflows)
{
    PeerCloses closes;
    Gate gate;
    const HookReset reset;
    set_event_preflight_hook_for_tests(gate.first_call_waits());
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->listen(endpoint_));
    IpcTestClient client(endpoint_, test_secret());
    ASSERT_TRUE(authenticate(client));
    // With nothing retained, the path takes four events.
    EXPECT_EQ(server->event_room(), 4);

    server->broadcast_event(QStringLiteral("agent.transferQueueChanged"), 1, {});
    // The held event still uses up one place, so the room is now 3.
    gate.wait_for_waiters(1);
    std::int64_t sequence = 1;
    // Three of the 20 attempts find room, at 3, 2 and 1, and send events 2, 3 and 4. The other 17
    // find 0 and send nothing, so sequence stops at 4.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (server->event_room() > 0)
            server->broadcast_event(QStringLiteral("agent.transferQueueChanged"), ++sequence, {});
    }
    EXPECT_EQ(sequence, 4);
    EXPECT_EQ(server->event_room(), 0);
    gate.open();

    QList<std::int64_t> sequences;
    for (int i = 0; i < 4; ++i) {
        const auto event = client.next();
        ASSERT_TRUE(event);
        sequences << parse_event(*event).sequence;
    }
    EXPECT_EQ(sequences, (QList<std::int64_t>{1, 2, 3, 4}));
    // The places are given back on the server's threads, perhaps after the client has read the
    // last event, so the value is polled.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return server->event_room() == 4; }));
    EXPECT_TRUE(closes.reasons().isEmpty());
}

TEST_F(LocalRpcServerTest, EnrolledPeerIsAdmittedOnItsIngressEndpointOnly)
{
    // The registry's own process is another one here, so this test process counts as a peer.
    const auto registry = std::make_shared<vf::process_memory::Registry>(1, 64);
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->set_process_memory_registry(registry));
    ASSERT_TRUE(server->listen(endpoint_));
    // Refused although it is the same registry: it can be set only before listening.
    EXPECT_FALSE(server->set_process_memory_registry(registry));
    // Enrolment is open, but nothing can expire yet: an idle server does not sweep.
    EXPECT_FALSE(peer_enrollment_sweep_active_for_tests(*server));

    // Blocks this thread until the answer comes or 3000 ms pass. That works because the server
    // does its I/O on a thread of its own.
    const PeerEnrollmentResult granted = enroll_peer_sync(endpoint_, test_secret(), 3000);
    ASSERT_EQ(granted.status, PeerEnrollmentStatus::Granted);
    // The grant can expire, so there is now something for the sweep to watch.
    EXPECT_TRUE(peer_enrollment_sweep_active_for_tests(*server));

    // Another process of the same user is turned away from the grant.
    const QByteArray ingress = granted.endpoint.toUtf8();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, ingress.constData(), ingress.size());
        // Being turned away can show in two ways: the connect fails, or it succeeds and the read
        // finds the connection closed. Both give exit code 0; receiving a byte gives 1.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            ::_exit(0);
        char byte = 0;
        ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The stranger's attempt did not use up the grant: the enrolled process can still connect with
    // it.
    IpcTestClient enrolled(endpoint_, test_secret(), granted.endpoint);
    ASSERT_TRUE(enrolled.connect_and_handshake());
    enrolled.request(QStringLiteral("e"), QStringLiteral("agent.status"));
    const auto answer = enrolled.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("id").toString(), "e");
    const vf::process_memory::RegistrySample sample = registry->sample();
    bool published = false;
    // Looks for this process in any row, as the test asserts its presence and not its position.
    for (std::size_t i = 0; i < sample.row_count; ++i)
        published = published
                    || sample.rows[i].identity.process_id
                           == static_cast<std::uint64_t>(vf::process_memory::self_pid());
    EXPECT_TRUE(published);

    // One connection per grant: the ingress listener is gone.
    IpcTestClient again(endpoint_, test_secret(), granted.endpoint);
    EXPECT_FALSE(again.connect_only());
    // The grant was used and the socket left custody: the sweep stops by itself.
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] { return !peer_enrollment_sweep_active_for_tests(*server); }, kWaitMs));
}

// A client that connects without enrolling is proven by the capture taken at its admission and
// published; one whose process cannot be captured counts as unmeasured only while connected.
TEST_F(LocalRpcServerTest, DirectPeersArePublishedOrCountedOnlyWhileConnected)
{
    // The registry's own process is another one here, so this test process counts as a peer.
    const auto registry = std::make_shared<vf::process_memory::Registry>(1, 64);
    const auto server = make_dedicated(runtime_.context());
    ASSERT_TRUE(server->set_process_memory_registry(registry));
    ASSERT_TRUE(server->listen(endpoint_));
    const auto self = static_cast<std::uint64_t>(vf::process_memory::self_pid());

    {
        // The inner scope ends the connection when the client is destroyed, which is what the wait
        // for zero clients below relies on.
        IpcTestClient direct(endpoint_, test_secret());
        ASSERT_TRUE(authenticate(direct));
        const vf::process_memory::RegistrySample sample = registry->sample();
        EXPECT_TRUE(sample.complete);
        EXPECT_EQ(sample.unmeasured_count, 0u);
        // One row and nothing unmeasured: the connected peer is published in full and not counted
        // twice.
        ASSERT_EQ(sample.row_count, 1u);
        EXPECT_EQ(sample.rows[0].identity.process_id, self);
        EXPECT_TRUE(sample.rows[0].resident_valid);
    }
    ASSERT_TRUE(wait_for_client_count(*server, 0));

    // Refused its pidfd, the capture fails, and so does the proof.
    vf::process_memory::set_peer_pidfd_source_for_tests([](int) { return -EINVAL; });
    // The replaced source is process-wide, so it has to be restored even when an assertion leaves
    // the test early.
    const auto restore = qScopeGuard([] { vf::process_memory::set_peer_pidfd_source_for_tests({}); });
    {
        IpcTestClient unproven(endpoint_, test_secret());
        // The failed capture does not cost the client its service; it is still authenticated and
        // answered, and the difference shows in the registry alone.
        ASSERT_TRUE(authenticate(unproven));
        const vf::process_memory::RegistrySample sample = registry->sample();
        EXPECT_FALSE(sample.complete);
        EXPECT_TRUE(sample.accounted);
        EXPECT_EQ(sample.unmeasured_count, 1u);
    }
    ASSERT_TRUE(wait_for_client_count(*server, 0));
    // The unmeasured entry went with its connection, so a departed client does not leave the
    // sample incomplete.
    const vf::process_memory::RegistrySample after = registry->sample();
    EXPECT_TRUE(after.complete);
    EXPECT_EQ(after.unmeasured_count, 0u);
}

// Without dedicated threads and (in tests only) without a secret: frames are plain JSON and
// a broken one is answered once before the connection closes.
TEST_F(LocalRpcServerTest, PlainModeAnswersAndRejectsABrokenFrame)
{
    LocalRpcServer server;
    server.allow_unauthenticated_for_tests(true);
    // This mode uses one handler that returns its response directly, so there is no
    // acknowledgement and no completion event to read.
    server.set_request_handler([](const QJsonObject &request) {
        return make_success_response(request_id(request), {});
    });
    ASSERT_TRUE(server.listen(endpoint_));
    IpcTestClient client(endpoint_, QByteArray());
    ASSERT_TRUE(client.connect_and_handshake());
    client.request(QStringLiteral("p"), QStringLiteral("agent.status"));
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("id").toString(), "p");
    server.broadcast_event(QStringLiteral("test.event"), 7, {});
    const auto event = client.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(parse_event(*event).sequence, 7);

    // Valid JSON, but an array where an object is expected. It is written straight to the socket
    // because the client's request functions build objects.
    client.socket().write(encode_raw_frame("[1,2]"));
    const auto refusal = client.next();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->value("error").toObject().value("code").toString(), "invalid_frame");
    // The broken frame has no id that could be echoed, so the refusal carries an empty one.
    EXPECT_EQ(refusal->value("id").toString(), "");
    EXPECT_TRUE(client.wait_disconnected());
}

} // namespace
