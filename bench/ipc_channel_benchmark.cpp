// Request round trips and sealed-frame throughput through the agent's IPC server, next to the
// same traffic over a raw local socket echo, so later work can see what the channel costs.
// Usage: ipc_channel_benchmark [round trips, default 2000]

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace vorlen::desktop::ipc;

namespace {

using Clock = std::chrono::steady_clock;

// The server and ChannelClient must be given the same secret: the handshake, the request
// signatures and the checks on replies all use it.
const QByteArray kSecret(32, '\x42');
constexpr int kWindow = 8;
constexpr int kBulkBytes = 32768;

// One side of a blocking connection: frames in, frames out.
class Peer
{
public:
    // A failure in here ends the whole process with status 1, so callers get a connected socket or
    // nothing and need no error path.
    explicit Peer(const QString &path)
    {
        socket_.connectToServer(path);
        if (!socket_.waitForConnected(5000)) {
            std::fprintf(stderr, "connect failed: %s\n", qPrintable(socket_.errorString()));
            std::exit(1);
        }
    }

    void write(const QByteArray &frame)
    {
        socket_.write(frame);
        // Main runs no event loop, so the bytes are pushed out here; what the socket cannot take
        // yet goes out during the wait in read_frame.
        socket_.flush();
    }

    QByteArray read_frame()
    {
        // The buffer is tried before the socket, because one read can bring in several replies
        // when a window of requests is in flight. Waiting first could stall for 5 s on a reply
        // already received.
        while (true) {
            const RawFrameDecodeResult frame = try_take_raw_frame(buffer_, kMaxSealedFramePayload);
            if (frame.status == FrameDecodeStatus::Complete)
                return frame.payload;
            if (frame.status == FrameDecodeStatus::Error || !socket_.waitForReadyRead(5000)) {
                std::fprintf(stderr, "read failed\n");
                std::exit(1);
            }
            buffer_.append(socket_.readAll());
        }
    }

    QLocalSocket socket_;
    QByteArray buffer_;
};

// The channel's client half: sealed, signed requests; opened, verified replies.
class ChannelClient
{
public:
    // peer_ connects in the initializer list, before the handshake in the body. The hellos travel
    // as plain JSON frames; once the handshake is finished, session_ seals what follows. This
    // happens once per client, outside the measured spans.
    ChannelClient(const QString &endpoint) : endpoint_(endpoint), peer_(endpoint)
    {
        IpcCryptoClientHandshake handshake;
        QJsonObject hello;
        QString error;
        if (!make_ipc_crypto_client_hello(endpoint, kSecret, &handshake, &hello, &error))
            std::exit(1);
        peer_.write(encode_frame(hello));
        QByteArray payload = peer_.read_frame();
        const QJsonObject server_hello = QJsonDocument::fromJson(payload).object();
        if (!finish_ipc_crypto_client_handshake(handshake, server_hello, endpoint, kSecret,
                                                &session_, &error)) {
            std::fprintf(stderr, "handshake failed: %s\n", qPrintable(error));
            std::exit(1);
        }
    }

    void send(int id, const QJsonObject &params)
    {
        // Signed first and sealed second, so the signature travels inside the encrypted frame;
        // receive undoes this in reverse, decrypting before it verifies.
        const QJsonObject request = sign_ipc_request(
            make_request(QString::number(id), QStringLiteral("bench.echo"), params), kSecret);
        QString error;
        peer_.write(encode_raw_frame(session_.encrypt_object(request, &error)));
    }

    QJsonObject receive()
    {
        QJsonObject response;
        QString error;
        if (!session_.decrypt_object(peer_.read_frame(), &response, &error)
            || !verify_ipc_response_auth(response, kSecret, cache_, kIpcAuthWindowMs).ok) {
            std::fprintf(stderr, "bad reply: %s\n", qPrintable(error));
            std::exit(1);
        }
        return response;
    }

private:
    QString endpoint_;
    Peer peer_;
    IpcCryptoSession session_;
    // Kept for the life of the client, so each reply is checked against those before it, and that
    // lookup is part of the measured cost.
    IpcReplayCache cache_{kIpcReplayCacheCapacity};
};

// The raw baseline: a length-prefixed echo on its own thread.
class RawEchoServer : public QObject
{
public:
    explicit RawEchoServer(const QString &path)
    {
        server_.listen(path);
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            QLocalSocket *socket = server_.nextPendingConnection();
            // Bytes of an unfinished frame wait here between reads. Each connection has its own
            // buffer, owned by the handler below and freed with it.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
                buffer->append(socket->readAll());
                // One readyRead can cover several frames, so all complete ones are answered now; a
                // frame left behind would sit until more data came. Frames are decoded and encoded
                // again, so the baseline pays for framing too, though not for sealing or signing.
                while (true) {
                    const RawFrameDecodeResult frame =
                        try_take_raw_frame(*buffer, kMaxSealedFramePayload);
                    if (frame.status != FrameDecodeStatus::Complete)
                        return;
                    socket->write(encode_raw_frame(frame.payload));
                }
            });
        });
    }

private:
    QLocalServer server_;
};

struct Latency
{
    double p50_us = 0;
    double p99_us = 0;
};

// The first tenth of the count runs untimed as a warm-up. For 2000 samples p50 is sorted index
// 1000 and p99 is index 1980; for 100 samples p99 is index 99, the largest. The count must be at
// least 1, as an empty list has no element to return.
Latency measure_round_trips(int count, const std::function<void()> &round_trip)
{
    std::vector<double> samples;
    samples.reserve(count);
    for (int i = 0; i < count / 10; ++i)
        round_trip();
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        round_trip();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// MiB/s of payload moved each way with kWindow requests in flight.
double measure_throughput(int count, const std::function<void(int)> &send,
                          const std::function<void()> &receive)
{
    const auto start = Clock::now();
    int sent = 0;
    int received = 0;
    // Fills the window, after which one request is sent for each reply, so eight stay in flight
    // until the last has been sent. With a count of 100 the final eight receives have no send.
    while (sent < kWindow && sent < count)
        send(sent++);
    while (received < count) {
        receive();
        ++received;
        if (sent < count)
            send(sent++);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The factor 2 counts the request and its echo; JSON and framing bytes are left out. 2000
    // blobs of 32 KiB are 62.5 MiB one way, so 0.5 s would give 250 MiB/s.
    return 2.0 * kBulkBytes * count / seconds / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least 100 trips are made; text that is not a number reads as 0 and so gives 100 too.
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    QTemporaryDir dir;
    const QString channel_path = dir.filePath(QStringLiteral("agent.sock"));
    const QString raw_path = dir.filePath(QStringLiteral("raw.sock"));

    LocalRpcServer server;
    // Main blocks in Peer's waits without an event loop, so the server's socket work must not
    // depend on this thread.
    server.enable_dedicated_io_thread(true);
    server.enable_immediate_acknowledgements(true);
    server.set_auth_secret(kSecret);
    // Returns the request's parameters as the result, so a bulk reply carries the same blob back
    // and both directions count in the throughput.
    server.set_control_handler([](const QJsonObject &request) -> std::optional<QJsonObject> {
        return make_success_response(request_id(request), request_params(request));
    });
    QString error;
    if (!server.listen(channel_path, &error)) {
        std::fprintf(stderr, "listen failed: %s\n", qPrintable(error));
        return 1;
    }
    QThread raw_thread;
    raw_thread.start();
    QObject raw_context;
    // The context object decides where the call below runs. The thread must already be started, as
    // the blocking call waits for it. Blocking also ensures that raw_server is set and its
    // constructor has run before the raw Peer connects.
    raw_context.moveToThread(&raw_thread);
    RawEchoServer *raw_server = nullptr;
    // Built on its own thread so that its sockets live there.
    QMetaObject::invokeMethod(
        &raw_context, [&] { raw_server = new RawEchoServer(raw_path); },
        Qt::BlockingQueuedConnection);

    ChannelClient channel(channel_path);
    Peer raw(raw_path);
    const QByteArray small_raw = encode_raw_frame(QByteArray(96, 'r'));

    // Runs on through warm-up, latency and throughput, so no request id is used twice on the
    // channel.
    int id = 0;
    const Latency sealed = measure_round_trips(count, [&] {
        channel.send(++id, {});
        channel.receive();
    });
    const Latency plain = measure_round_trips(count, [&] {
        raw.write(small_raw);
        raw.read_frame();
    });

    const QJsonObject bulk{{QStringLiteral("blob"), QString(kBulkBytes, QLatin1Char('b'))}};
    const double sealed_rate = measure_throughput(
        count, [&](int) { channel.send(++id, bulk); }, [&] { channel.receive(); });
    const QByteArray bulk_raw = encode_raw_frame(QByteArray(kBulkBytes, 'b'));
    const double raw_rate =
        measure_throughput(count, [&](int) { raw.write(bulk_raw); }, [&] { raw.read_frame(); });

    std::printf("%-30s %12s %12s\n", "", "sealed", "raw socket");
    std::printf("%-30s %9.1f us %9.1f us\n", "round trip p50", sealed.p50_us, plain.p50_us);
    std::printf("%-30s %9.1f us %9.1f us\n", "round trip p99", sealed.p99_us, plain.p99_us);
    std::printf("%-30s %7.1f MiB/s %7.1f MiB/s\n", "32 KiB frames, window 8", sealed_rate,
                raw_rate);

    server.close();
    // The raw server's sockets belong to raw_thread, so its deletion is posted there before the
    // thread is told to quit. The wait then matters because a QThread must not be destroyed while
    // running.
    raw_server->deleteLater();
    raw_thread.quit();
    raw_thread.wait();
    return 0;
}
