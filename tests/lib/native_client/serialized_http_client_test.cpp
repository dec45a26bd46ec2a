/*
 * Exercises a blocking HTTP client that runs its requests one at a time on a network thread,
 * against a development service. A test usually queues a fault, which is a canned reply or a
 * stall, then calls the client and compares the result with what the service recorded. Later tests
 * cover threads: calls from the network thread, a borrowed manager, callers that wait for each
 * other, destruction during a request and cancelling one thread's waits. A fault has to be queued
 * before the request that should meet it.
 */
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"

#include "support/qt_gtest_printers.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vorlen::native {
namespace {

using devservice::DevFault;
using devservice::DevServiceHost;

const QString kPath = QStringLiteral("/fixture");

class SerializedHttpClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.started()); }

    QNetworkRequest request(const QString &path = kPath) const
    {
        return QNetworkRequest(host.base_url().resolved(QUrl(path)));
    }
    void queue_body(const QByteArray &body, int status = 200)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(kPath, fault);
    }
    void queue_stall(const QString &path = kPath)
    {
        DevFault fault;
        fault.stall = true;
        host.service().queue_fault(path, fault);
    }
    // Spins (no sleep) until the service has seen `count` requests to the path.
    void wait_for_requests(const QString &path, int count)
    {
        // Once this returns, the request has left the client and occupies its network thread,
        // which the tests with a second thread build on. The loop has no time limit.
        while (host.service().requests_to(path).size() < count)
            std::this_thread::yield();
    }

    DevServiceHost host;
};

TEST_F(SerializedHttpClientTest, BodyCap)
{
    // The cap is inclusive: 4096 bytes pass a cap of 4096, and 4097 do not. A cap of -1 means no
    // limit.
    const struct
    {
        const char *name;
        qsizetype body_size;
        std::int64_t cap;
        std::int32_t network_error;
        QString message;
    } cases[] = {
        { "exactly the cap", 4096, 4096, 0, {} },
        { "one byte over", 4097, 4096, 299,
            QStringLiteral("Network response exceeded the allowed size") },
        { "far over (3 MiB)", 3 * 1024 * 1024, 2 * 1024 * 1024, 299,
            QStringLiteral("Network response exceeded the allowed size") },
        { "no cap", 3 * 1024 * 1024, -1, 0, {} },
        { "zero cap empty body", 0, 0, 0, {} },
    };
    // One client serves all rows, so a reply that broke the cap must not spoil the request after
    // it.
    SerializedHttpClient client;
    for (const auto &c : cases) {
        queue_body(QByteArray(c.body_size, 'b'));
        const SerializedHttpResponse response = client.get(request(), 10000, c.cap);
        EXPECT_EQ(response.network_error, c.network_error) << c.name;
        // The status stays 200 even when the body is too large, so a caller has to look at
        // network_error as well.
        EXPECT_EQ(response.http_status, 200) << c.name;
        if (c.network_error == 0) {
            EXPECT_EQ(response.body.size(), c.body_size) << c.name;
        } else {
            EXPECT_EQ(response.error_message, c.message) << c.name;
            EXPECT_LE(response.body.size(), c.cap) << c.name;
        }
    }
}

TEST_F(SerializedHttpClientTest, StalledReplyTimesOut)
{
    SerializedHttpClient client;
    // Zero and negative values do not mean waiting for ever; they end in the same timeout.
    for (const int timeout_ms : { 150, 0, -5 }) {
        queue_stall();
        const SerializedHttpResponse response = client.get(request(), timeout_ms, -1);
        EXPECT_EQ(response.error_message, QStringLiteral("Network request timed out"))
            << timeout_ms;
        EXPECT_EQ(response.network_error, QNetworkReply::OperationCanceledError) << timeout_ms;
        EXPECT_EQ(response.http_status, 0);
    }
}

TEST_F(SerializedHttpClientTest, ReturnsStatusHeadersAndMethods)
{
    SerializedHttpClient client;
    DevFault fault;
    fault.status = 418;
    fault.body = "teapot";
    fault.headers = { { "X-One", "1" }, { "Set-Cookie", "a=1" }, { "Set-Cookie", "vf_sid=2" } };
    host.service().queue_fault(kPath, fault);
    QNetworkRequest post_request = request();
    post_request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    const SerializedHttpResponse response = client.post(post_request, "payload", 5000, -1);
    EXPECT_EQ(response.http_status, 418);
    // An HTTP error status also sets network_error, yet the status and body are still delivered. A
    // nonzero network_error therefore does not prove that no reply came.
    EXPECT_NE(response.network_error, 0);
    EXPECT_EQ(response.body, QByteArray("teapot"));
    bool saw_header = false;
    // Headers are a list of pairs in which a name may repeat, hence the scan.
    for (const auto &[name, value] : response.headers)
        saw_header |= name == "X-One" && value == "1";
    EXPECT_TRUE(saw_header);
    EXPECT_GE(response.elapsed_ms, 0);

    queue_body("gone", 200);
    EXPECT_EQ(client.remove(request(), 5000, -1).body, QByteArray("gone"));
    const auto seen = host.service().requests_to(kPath);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.at(0).method, QByteArray("POST"));
    EXPECT_EQ(seen.at(0).body, QByteArray("payload"));
    EXPECT_EQ(seen.at(1).method, QByteArray("DELETE"));
}

TEST_F(SerializedHttpClientTest, NetworkLayerNeverKeepsOrSendsCookies)
{
    SerializedHttpClient client;
    DevFault fault;
    fault.status = 200;
    // Path=/ makes the cookie fit the second request, so a client with a working cookie jar would
    // send it back.
    fault.headers = { { "Set-Cookie", "vf_sid=secret; Path=/" } };
    host.service().queue_fault(kPath, fault);
    (void)client.get(request(), 5000, -1);
    queue_body("second");
    (void)client.get(request(), 5000, -1);
    const auto seen = host.service().requests_to(kPath);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen.at(1).header_values("Cookie").isEmpty());
}

// A blocking call made on the network thread would wait for work that only this same thread can
// do. The client refuses it at once, before a request goes out.
TEST_F(SerializedHttpClientTest, CallFromTheLaneItselfIsRefused)
{
    QNetworkAccessManager manager;
    SerializedHttpClient client(&manager);
    // The adopted manager now lives on the lane, so this runs on "NativeHttp".
    SerializedHttpResponse response;
    QString thread_name;
    // Runs the lambda on the manager's thread and waits for it, which keeps the captured locals
    // alive. If the manager still lived on the calling thread, this connection type would
    // deadlock.
    QMetaObject::invokeMethod(
        &manager,
        [&] {
            thread_name = QThread::currentThread()->objectName();
            response = client.get(request(), 5000, -1);
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(thread_name, QStringLiteral("NativeHttp"));
    EXPECT_EQ(response.network_error, 99);
    EXPECT_EQ(response.error_message, QStringLiteral("Native network lane is unavailable"));
    EXPECT_EQ(response.elapsed_ms, 0);
    EXPECT_TRUE(host.service().requests_to(kPath).isEmpty());
}

TEST_F(SerializedHttpClientTest, AdoptedManagerIsGivenBack)
{
    QObject parent;
    auto *manager = new QNetworkAccessManager(&parent);
    {
        SerializedHttpClient client(manager);
        // Qt does not move an object that has a parent to another thread, so adoption has to
        // detach it first.
        EXPECT_EQ(manager->parent(), nullptr);
        queue_body("ok");
        EXPECT_EQ(client.get(request(), 5000, -1).body, QByteArray("ok"));
    }
    // Leaving the scope destroyed the client, which restored parent and thread. The parent can
    // then delete the manager as usual.
    EXPECT_EQ(manager->parent(), &parent);
    EXPECT_EQ(manager->thread(), QThread::currentThread());
}

TEST_F(SerializedHttpClientTest, ManagerOfAnotherThreadIsIgnored)
{
    QThread other;
    other.start();
    QNetworkAccessManager manager;
    manager.moveToThread(&other);
    {
        // The client neither fails nor takes this manager over; its requests work without it.
        SerializedHttpClient client(&manager);
        queue_body("ok");
        EXPECT_EQ(client.get(request(), 5000, -1).body, QByteArray("ok"));
        EXPECT_EQ(manager.thread(), &other);
    }
    // An object can only be pushed away from the thread it lives on, so the move back runs on the
    // other thread. It has to finish before quit(), while that thread still handles events.
    QMetaObject::invokeMethod(
        &manager, [&] { manager.moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
    other.quit();
    // Destroying a QThread that is still running aborts the program.
    other.wait();
}

TEST_F(SerializedHttpClientTest, SecondCallerWaitsForTheFirst)
{
    SerializedHttpClient client;
    const QString slow = QStringLiteral("/slow");
    queue_stall(slow);
    // The first call can only end by its 300 ms timeout (a coarse timer may fire up to 5 %
    // early), so a second call that waited for it cannot finish much sooner than that after
    // the first began; one that did not wait takes a few milliseconds. Which thread returns
    // first is up to the scheduler, so the order of their returns proves nothing.
    QElapsedTimer since_first;
    // Started before the thread exists, so the measured time cannot be shorter than the first
    // call's wait.
    since_first.start();
    std::thread first([&] { (void)client.get(request(slow), 300, -1); });
    // Without this the fast request could be sent first and finish in a few milliseconds.
    wait_for_requests(slow, 1);
    queue_body("fast");
    const SerializedHttpResponse fast = client.get(request(), 5000, -1);
    const qint64 second_done_ms = since_first.elapsed();
    first.join();
    EXPECT_EQ(fast.body, QByteArray("fast"));
    // 300 ms less 5 % is 285 ms, and the bound leaves 5 ms more.
    EXPECT_GE(second_done_ms, 280);
}

TEST_F(SerializedHttpClientTest, DestructorWaitsForTheRequestInFlight)
{
    auto client = std::make_unique<SerializedHttpClient>();
    const QString slow = QStringLiteral("/slow");
    queue_stall(slow);
    SerializedHttpResponse response;
    std::thread caller([&] { response = client->get(request(slow), 300, -1); });
    wait_for_requests(slow, 1);
    // The other thread is still inside get() here. The destructor has to let that call end, by its
    // 300 ms timeout, before the client's state goes away.
    client.reset();
    // Joining comes before reading response, which the other thread writes.
    caller.join();
    EXPECT_EQ(response.error_message, QStringLiteral("Network request timed out"));
}

// A thread that runs whatever it is given, and may be started again.
class CallerThread : public QThread
{
public:
    // Set it before start() and leave it alone while the thread runs. Calling an empty
    // std::function throws.
    std::function<void()> work;

protected:
    void run() override { work(); }
};

TEST_F(SerializedHttpClientTest, EndingACallersWaitsCancelsItsRequestAndItsLaterOnesUntilItRestarts)
{
    SerializedHttpClient client;
    const QString slow = QStringLiteral("/slow");
    queue_stall(slow);
    SerializedHttpResponse held;
    SerializedHttpResponse later;
    CallerThread caller;
    caller.work = [&] {
        // Both timeouts of 60 s are far beyond the 10 s allowed for the thread to end, so ending
        // in time proves the cancellation.
        held = client.get(request(slow), 60000, -1);
        later = client.get(request(), 60000, -1);
    };
    caller.start();
    wait_for_requests(slow, 1);
    QElapsedTimer ended;
    ended.start();
    // Takes the thread, not a client. The first request is at the service by now, and the second
    // call has not begun.
    SerializedHttpClient::end_waits_of(&caller);
    ASSERT_TRUE(caller.wait(10000));
    EXPECT_LT(ended.elapsed(), 5000) << "not the request's 60 s";
    EXPECT_EQ(held.network_error, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(held.error_message, QStringLiteral("Network request was cancelled"));
    // This call started after the waits were ended and is cancelled all the same; the mark stays
    // on the thread until it is started again.
    EXPECT_EQ(later.network_error, QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(host.service().requests_to(kPath).isEmpty()) << "the later one never went out";

    // Other callers were never touched, and the thread started again sends as before.
    queue_body("other");
    EXPECT_EQ(client.get(request(), 5000, -1).body, QByteArray("other"));
    queue_body("again");
    SerializedHttpResponse again;
    // The thread has finished, so its work may be replaced.
    caller.work = [&] { again = client.get(request(), 5000, -1); };
    caller.start();
    ASSERT_TRUE(caller.wait(10000));
    EXPECT_EQ(again.body, QByteArray("again"));
}

} // namespace
} // namespace vorlen::native
