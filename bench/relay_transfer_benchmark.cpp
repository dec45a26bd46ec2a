// The live relay, sender and receiver peers and the devservice broker each a process of their
// own on loopback, beside a plain loopback copy of the same file into the same folder.
// Usage: relay_transfer_benchmark [--size MiB | --file path] [--folder dir] [--runs n] [--compare-size MiB]
// The folder (default: the temporary folder) must be on a disk: memory-backed file systems are
// refused, their figures say nothing about durable writes. Exit status: 0 with every goal met,
// 3 when a goal was missed, 1 when a run failed.

#include "bench_peer_process.h"
#include "bench_scp_peer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <fcntl.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// A 64-bit type, so products such as 4096 * kMiB do not overflow an int.
constexpr qint64 kMiB = 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

using vf::bench::Child;
using vf::bench::cpu_seconds;
using vf::bench::file_system_of;
using vf::bench::FileSystem;
using vf::bench::rss_bytes;
using vf::bench::ScpPeer;
using vf::bench::sha256_of;
using vf::bench::sync_path;
using vf::bench::wait_for;

// Turns an asynchronous reply into a blocking one by running a local event loop. The reply comes
// back unchanged, and the caller still owns it.
QNetworkReply *finished(QNetworkReply *reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit the signal again, so entering the loop then
    // would wait for ever.
    if (!reply->isFinished())
        loop.exec();
    return reply;
}

// Sends a JSON body to a path below the service's address and waits for the answer. The returned
// pointer owns the reply, and the network manager has to outlive it.
std::unique_ptr<QNetworkReply> post_json(QNetworkAccessManager &network, const QUrl &base, const char *path,
                                         const QJsonObject &body)
{
    QNetworkRequest request(base.resolved(QUrl(QString::fromLatin1(path))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return std::unique_ptr<QNetworkReply>(finished(network.post(request, QJsonDocument(body).toJson())));
}

// Without an HTTP answer, for instance when the connection was refused, the attribute is empty and
// this gives 0, which matches none of the expected codes.
int status_of(const std::unique_ptr<QNetworkReply> &reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A new account through the devservice's /__dev/ surface, then a session through its sign-in,
// with the sign-in challenge confirmed through /__dev/ as well.
QString sign_in(const QUrl &base, const QString &region)
{
    // Declared before the replies so that it is destroyed after them. Qt makes the manager the
    // parent of its replies, so in the other order a reply would be deleted twice.
    QNetworkAccessManager network;
    const QJsonObject account{{QStringLiteral("username"), QStringLiteral("bench")},
                              {QStringLiteral("email"), QStringLiteral("bench@example.test")},
                              {QStringLiteral("password"), QStringLiteral("bench password")}};
    // The confirmation request goes out only after the account was created with 201, and before
    // the challenge below is asked for.
    if (status_of(post_json(network, base, "/__dev/accounts", account)) != 201
        || status_of(post_json(network, base, "/__dev/desktop-challenges/verify-next",
                               {{QStringLiteral("region"), region}})) != 200)
        return {};
    const auto challenge = post_json(network, base, "/api/v1/desktop-login-challenges", {});
    const QString challenge_id = QJsonDocument::fromJson(challenge->readAll())
                                     .object()
                                     .value(QStringLiteral("desktop_login_challenge_id"))
                                     .toString();
    // Checked after the parsing, which does no harm: a body that is not JSON gives an empty id,
    // and that ends the sign-in as well.
    if (status_of(challenge) != 201 || challenge_id.isEmpty())
        return {};
    QNetworkRequest login(base.resolved(QUrl(QStringLiteral("/api/v1/desktop-login"))));
    login.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("username"), QStringLiteral("bench"));
    form.addQueryItem(QStringLiteral("password"), QStringLiteral("bench password"));
    form.addQueryItem(QStringLiteral("remember_me"), QStringLiteral("false"));
    form.addQueryItem(QStringLiteral("desktop_login_challenge_id"), challenge_id);
    // The sign-in itself is a form post and not JSON. Fully encoded, the space in the password
    // travels as %20.
    std::unique_ptr<QNetworkReply> signed_in(
        finished(network.post(login, form.toString(QUrl::FullyEncoded).toUtf8())));
    for (const QNetworkCookie &cookie :
         signed_in->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>()) {
        // The session is the value of the vf_sid cookie alone. The status is not looked at,
        // because a refused sign-in shows as a missing cookie and so as an empty result.
        if (cookie.name() == "vf_sid")
            return QString::fromUtf8(cookie.value());
    }
    return {};
}

// Resident memory of one peer in bytes, filled in by the sampler of run_relay. A value of -1 means
// that nothing was measured, and mib prints it as "-".
struct RssTrack
{
    qint64 baseline = -1;
    // The largest of the samples taken every 100 ms, so a shorter rise between two samples can be
    // missed.
    qint64 peak = -1;
    qint64 at[4] = {-1, -1, -1, -1}; // at 25, 50, 75 and 100% of the transfer
};

// The outcome of one transfer. With ok false, error says why, and the figures may be partly filled
// and must not be used.
struct RelayRun
{
    bool ok = false;
    QString error;
    // From the sender's "starting" stamp to the receiver's "completed" stamp, so the sender's
    // set-up is included.
    double seconds = 0;
    double cpu_sender = 0;
    double cpu_receiver = 0;
    double cpu_service = 0;
    RssTrack sender;
    RssTrack receiver;
    // Lines picked from both peers' logs. They are printed with the run, and mean_batch_bytes
    // takes the number of durable batches from them.
    QStringList timing_lines;
    QString phases;
};

// Where the timed span went, from the peers' steady-clock stamps: the sender's set-up until its
// link is ready, the receiver's set-up until its first payload byte, the payload stream, and the
// finishing from the last durable write to the completed event.
QString phase_line(Child &sender, Child &receiver)
{
    // Gives -1 for an event that was not seen or has no such field, which span below turns into
    // "-" instead of a false length.
    const auto stamp = [](const std::optional<QJsonObject> &line, const char *key = "steady_ns") {
        return line ? line->value(QLatin1String(key)).toInteger(-1) : -1;
    };
    std::optional<QJsonObject> receive_timing;
    for (const QJsonObject &line : receiver.events()) {
        // A timing event of an incomplete payload is passed over; of the complete ones the last
        // counts.
        if (line.value(QStringLiteral("event")).toString() == QLatin1String("payload_timing")
            && line.value(QStringLiteral("payload_complete")).toBool())
            receive_timing = line;
    }
    const qint64 start = stamp(sender.find(QStringLiteral("starting")));
    const qint64 link = stamp(sender.find(QStringLiteral("session_ready")));
    const qint64 first = stamp(receive_timing, "first_ns");
    const qint64 last = stamp(receive_timing, "last_ns");
    const qint64 placed = stamp(receiver.find(QStringLiteral("placed")));
    const qint64 done = stamp(receiver.find(QStringLiteral("completed")));
    const auto span = [](qint64 from, qint64 to) {
        // Also covers a missing end, since -1 is smaller than a valid start. From 2,000,000,000 to
        // 2,350,000,000 ns gives "0.35".
        return from < 0 || to < from ? QStringLiteral("-") : QString::number(double(to - from) / 1e9, 'f', 2);
    };
    // The time in brackets is part of the finishing: both are counted from the last durable write,
    // one to the file's placing and one to the completed event.
    return QStringLiteral("phases s: sender set-up %1, receiver set-up %2, payload %3, finishing %4 (placed after %5)")
        .arg(span(start, link), span(link, first), span(first, last), span(last, done), span(last, placed));
}

QStringList payload_timing_lines(const QString &log_dir)
{
    QStringList lines;
    // Both peers log into this one folder, so the lines of both come back together, file by file.
    // A log that cannot be opened is skipped.
    for (const QFileInfo &info : QDir(log_dir).entryInfoList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.contains("payload_timing") || line.contains("receive_gather_stats") || line.contains("receive_ready_"))
                lines << QString::fromUtf8(line.trimmed());
        }
    }
    return lines;
}

// Runs one transfer between two new peer processes. Each waits on its standard input: the sender
// for the session cookie, the receiver for the link. This function starts the sender and hands
// over the link, sampling memory and CPU meanwhile, and checks the file once the timed part is
// over.
RelayRun run_relay(const QString &peer, const QUrl &service, qint64 service_pid, const QString &cookie,
                   const QString &source, qint64 size, const QString &folder, int index)
{
    RelayRun run;
    // Lies in the folder under test and goes away when the function returns. It is declared before
    // the peers, so they are destroyed first and their files are not removed under them.
    QTemporaryDir work(QDir(folder).filePath(QStringLiteral("relay-bench-XXXXXX")));
    if (!work.isValid()) {
        run.error = QStringLiteral("could not make a work folder");
        return run;
    }
    const QString out = work.filePath(QStringLiteral("received.bin"));
    const QString logs = work.filePath(QStringLiteral("logs"));
    QDir().mkpath(logs);
    // The receiver first, waiting for its link on standard input.
    Child receiver(peer, {QStringLiteral("receive"), QStringLiteral("-"), out, QStringLiteral("--commit-id"),
                          QStringLiteral("bench-%1").arg(index), QStringLiteral("--marker"),
                          work.filePath(QStringLiteral(".received.bin.commit")), QStringLiteral("--streamed-digest"),
                          QStringLiteral("--state"),
                          work.filePath(QStringLiteral("receive.db")), QStringLiteral("--log-dir"), logs},
                   work.filePath(QStringLiteral("receive.err")));
    Child sender(peer, {QStringLiteral("send"), source, QStringLiteral("--service"), service.toString(),
                        QStringLiteral("--governor"), QStringLiteral("--state"), work.filePath(QStringLiteral("send.db")),
                        QStringLiteral("--print-link"), QStringLiteral("--log-dir"), logs},
                 work.filePath(QStringLiteral("send.err")));
    if (!receiver.running() || !sender.running()) {
        run.error = QStringLiteral("a peer did not start");
        return run;
    }
    // Both wait on standard input now: their idle baselines.
    QThread::msleep(200);
    run.sender.baseline = rss_bytes(sender.pid());
    run.receiver.baseline = rss_bytes(receiver.pid());
    // The service serves several runs, so its share of this one is a difference between two
    // readings.
    const double cpu_service_before = cpu_seconds(service_pid);
    // Hold the latest good reading. The CPU time of a process can no longer be read once it is
    // gone, so the sampler keeps these up to date during the transfer.
    double cpu_sender = cpu_seconds(sender.pid());
    double cpu_receiver = cpu_seconds(receiver.pid());
    const double cpu_sender_before = cpu_sender;
    const double cpu_receiver_before = cpu_receiver;

    // The cookie lets the sender begin. It is written after the baselines, so that no transfer
    // work is in them.
    sender.process().write(cookie.toUtf8() + "\n");
    bool link_given = false;
    // The highest byte count among the receiver's progress events; it decides when the quarter
    // marks of RssTrack are taken.
    qint64 received = 0;
    QTimer sampler;
    const auto sample = [&] {
        // The tuples hold pointers, so although they are copied for the loop, the writes reach
        // `run` and the two CPU variables.
        for (auto [child, track, cpu] : {std::tuple{&sender, &run.sender, &cpu_sender},
                                         std::tuple{&receiver, &run.receiver, &cpu_receiver}}) {
            const qint64 rss = rss_bytes(child->pid());
            const double used = cpu_seconds(child->pid());
            // A negative reading means that there was none, for example after the process ended;
            // the last good value stays.
            if (used >= 0)
                *cpu = used;
            if (rss < 0)
                continue;
            track->peak = std::max(track->peak, rss);
            for (int quarter = 0; quarter < 4; ++quarter) {
                // Each mark takes the first sample at or past its quarter, and multiplying avoids
                // the rounding of a division. With 520 of 1000 MiB received, 2080 passes 1000 and
                // 2000 but not 3000, so the 25% and 50% marks are set if they were still open.
                if (track->at[quarter] < 0 && size > 0 && received * 4 >= size * (quarter + 1))
                    track->at[quarter] = rss;
            }
        }
    };
    QObject::connect(&sampler, &QTimer::timeout, sample);
    sampler.start(100);
    const bool done = wait_for([&] {
        // The link is passed on once, when the sender first reports it. The flag is needed because
        // this condition is checked again and again.
        if (!link_given) {
            if (const auto ready = sender.find(QStringLiteral("session_ready"))) {
                receiver.process().write(ready->value(QStringLiteral("share_link")).toString().toUtf8() + "\n");
                link_given = true;
            }
        }
        receiver.read();
        for (const QJsonObject &line : receiver.events()) {
            // The whole list of events is gone through at each check; taking the maximum makes
            // that harmless.
            if (line.value(QStringLiteral("event")).toString() == QLatin1String("progress"))
                received = std::max<qint64>(received, line.value(QStringLiteral("bytes")).toInteger());
        }
        // A failure on either side or an early exit of the receiver ends the wait too, so a broken
        // run does not use up the full hour of the limit.
        return receiver.find(QStringLiteral("completed")) || receiver.find(QStringLiteral("failed"))
            || sender.find(QStringLiteral("failed")) || !receiver.running();
    }, 3600000);
    // One more sample after the last progress event. Without it a transfer shorter than the
    // timer's 100 ms could end with no reading, and the 100% mark could stay empty.
    sample();
    sampler.stop();
    const auto starting = sender.find(QStringLiteral("starting"));
    const auto completed = receiver.find(QStringLiteral("completed"));
    // All three are needed: the wait must have ended in time, and the span below needs the stamps
    // of both events.
    if (!done || !starting || !completed) {
        run.error = QStringLiteral("the transfer did not complete: %1 %2")
                        .arg(QString::fromUtf8(sender.raw_lines()).trimmed(),
                             QString::fromUtf8(receiver.raw_lines()).trimmed());
        return run;
    }
    // Uses the peers' own stamps, so the delay until this process notices the end is not counted.
    // A start at 5.0 s and a completion at 8.5 s give 3.5 s.
    run.seconds = double(completed->value(QStringLiteral("steady_ns")).toInteger()
                         - starting->value(QStringLiteral("steady_ns")).toInteger())
                  / 1e9;
    // Accurate only to the last sample, up to about 100 ms before the end of the transfer.
    run.cpu_sender = cpu_sender - cpu_sender_before;
    // Up to its completion: the peer reads the whole file once more for its own report after it.
    const qint64 receiver_cpu_ns = completed->value(QStringLiteral("cpu_ns")).toInteger(-1);
    // The receiver's own count at its completion is preferred, and the sampled value stands in
    // when the event has none. Both count from the start of the process, so the baseline is taken
    // off either.
    run.cpu_receiver = (receiver_cpu_ns >= 0 ? double(receiver_cpu_ns) / 1e9 : cpu_receiver) - cpu_receiver_before;
    run.cpu_service = cpu_seconds(service_pid) - cpu_service_before;
    // Lets both peers finish, so that their logs and last events are there for the phases and the
    // log lines below. The wait has no say in whether the run succeeded.
    wait_for([&] { return !sender.running() && !receiver.running(); }, 60000);
    receiver.read();
    run.phases = phase_line(sender, receiver);
    run.timing_lines = payload_timing_lines(logs);
    // Only after the clock stopped: a wrong file makes the run a failure, never a figure.
    if (sha256_of(out) != sha256_of(source)) {
        run.error = QStringLiteral("the received file differs from the source");
        return run;
    }
    // Set last, after the digests agreed, so that every earlier return leaves the run marked as
    // failed.
    run.ok = true;
    return run;
}

// file -> socket -> file on two threads through loopback, 1 MiB at a time, ending with the file's
// and its folder's fsync; with sync_every, the file and folder are also synced each time that
// many bytes have been written. Seconds, or a negative number on failure.
double plain_copy(const QString &source, const QString &folder, qint64 sync_every = 0)
{
    // The writer thread listens, receives and writes to disk; the reader thread reads the source
    // and sends it. Both use Qt's blocking calls, and each socket is created in the thread that
    // uses it, so no event loop is needed.
    QTemporaryDir work(QDir(folder).filePath(QStringLiteral("plain-bench-XXXXXX")));
    if (!work.isValid())
        return -1;
    const QString out = work.filePath(QStringLiteral("copy.bin"));
    // Written by one thread each and read after both joins, which order the accesses, so plain
    // bools are enough.
    bool read_ok = false;
    bool write_ok = false;
    // Carries the writer's port to this thread. Port 0 stands for a failed listen; it has to be
    // sent as well, because port_of.get() below blocks until a value is set.
    std::promise<quint16> listening;
    std::future<quint16> port_of = listening.get_future();
    const auto start = Clock::now();
    std::thread writer([&] {
        QTcpServer listener;
        if (!listener.listen(QHostAddress::LocalHost)) {
            listening.set_value(0);
            return;
        }
        listening.set_value(listener.serverPort());
        if (!listener.waitForNewConnection(30000))
            return;
        // Declared after the listener, which is the socket's parent, so the socket is destroyed
        // first and is not deleted twice.
        std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly))
            return;
        qint64 unsynced = 0;
        for (;;) {
            // The wait fails when the sender has closed the connection and also after 30 s of
            // silence. Both end the loop as if the file were complete; the digest comparison at
            // the end catches a copy that is too short.
            if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(30000))
                break;
            while (socket->bytesAvailable() > 0) {
                const QByteArray chunk = socket->read(kMiB);
                if (file.write(chunk) != chunk.size())
                    return;
                unsynced += chunk.size();
                // Counts the bytes since the last sync and starts again from 0, without carrying
                // over the excess. With an 8 MiB limit, 7.6 MiB and a chunk of 0.7 MiB make 8.3
                // MiB, which brings on a sync.
                if (sync_every > 0 && unsynced >= sync_every) {
                    unsynced = 0;
                    // flush comes first because fsync covers only what the kernel has been given,
                    // not what still lies in QFile's buffer.
                    if (!file.flush() || ::fsync(file.handle()) != 0 || !sync_path(work.path(), true))
                        return;
                }
            }
        }
        file.flush();
        write_ok = ::fsync(file.handle()) == 0;
        file.close();
        // The folder is synced as well, because the new file's entry in it is not made durable by
        // the file's own fsync. The writer succeeds only with both.
        write_ok = write_ok && sync_path(work.path(), true);
    });
    // Blocks until the writer is listening, so the reader cannot try to connect too early.
    const quint16 port = port_of.get();
    std::thread reader([&] {
        QTcpSocket socket;
        // The writer could not listen and has already returned. read_ok stays false, and the copy
        // is reported as failed.
        if (port == 0)
            return;
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(30000);
        QFile file(source);
        if (socket.state() != QAbstractSocket::ConnectedState || !file.open(QIODevice::ReadOnly))
            return;
        while (!file.atEnd()) {
            const QByteArray chunk = file.read(kMiB);
            if (socket.write(chunk) != chunk.size())
                return;
            // write() only puts the bytes in the socket's buffer. Holding back at 4 MiB keeps the
            // queue to about 5 MiB with the latest chunk, where a fast disk would otherwise pull
            // the whole file into memory.
            while (socket.bytesToWrite() > 4 * kMiB)
                socket.waitForBytesWritten(30000);
        }
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(30000)) {
        }
        // Closing the connection is how the writer learns that the file has ended, so it must come
        // after the queue was drained.
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(30000);
        read_ok = true;
    });
    reader.join();
    writer.join();
    // Taken after both joins, so the final syncs are in the time. The digests are compared
    // afterwards, outside it.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!read_ok || !write_ok || sha256_of(out) != sha256_of(source))
        return -1;
    return seconds;
}

// The disk's own ceiling for what the receiving lane must do: the same file written into the
// same folder in batches of batch_bytes, each followed by fsync of the file and of its folder.
// No socket, no decryption, no digest. Seconds, or a negative number on failure.
double synced_write_loop(const QString &source, const QString &folder, qint64 batch_bytes)
{
    QTemporaryDir work(QDir(folder).filePath(QStringLiteral("synced-bench-XXXXXX")));
    QFile input(source);
    // A batch size of zero or less is refused, since the loop could then make no progress.
    if (!work.isValid() || batch_bytes <= 0 || !input.open(QIODevice::ReadOnly))
        return -1;
    const QString out = work.filePath(QStringLiteral("synced.bin"));
    const int fd = ::open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The folder is opened once, outside the timed part, and this descriptor is synced after each
    // batch.
    const int folder_fd = ::open(QFile::encodeName(work.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QByteArray batch(batch_bytes, Qt::Uninitialized);
    bool ok = fd >= 0 && folder_fd >= 0;
    const auto start = Clock::now();
    // Stops at the first short write or failed sync. A file of 20 MiB in batches of 8 MiB is
    // written as 8, 8 and 4 MiB at offsets 0, 8 and 16 MiB, with six syncs in all.
    for (qint64 offset = 0; ok && !input.atEnd();) {
        const qint64 length = input.read(batch.data(), batch_bytes);
        ok = length > 0 && ::pwrite(fd, batch.constData(), size_t(length), offset) == length
            && ::fsync(fd) == 0 && ::fsync(folder_fd) == 0;
        offset += length;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Either descriptor may be missing when the other was opened, so each is closed on its own
    // test.
    if (fd >= 0)
        ::close(fd);
    if (folder_fd >= 0)
        ::close(folder_fd);
    return ok ? seconds : -1;
}

// Mean bytes per durable batch from the receiver's gather statistics line, or 0 without one.
qint64 mean_batch_bytes(const QStringList &lines, qint64 size)
{
    for (const QString &line : lines) {
        if (!line.contains(QLatin1String("receive_gather_stats")))
            continue;
        for (const QString &field : line.split(u' ')) {
            if (field.startsWith(QLatin1String("durable_batches="))) {
                // "durable_batches=" is 16 characters long, so mid(16) leaves the number. For 1
                // GiB and 256 batches the mean is 4 MiB. A count of 0 gives 0, and the caller then
                // leaves out the run at the mean batch.
                const qint64 batches = field.mid(16).toLongLong();
                return batches > 0 ? size / batches : 0;
            }
        }
    }
    return 0;
}

// Refuses a size of zero or less, which is also what an option that is not a number turns into.
bool write_random_file(const QString &path, qint64 size)
{
    QFile file(path);
    if (size <= 0 || !file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(kMiB), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += kMiB) {
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        // The last block is cut to what remains: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        const qint64 length = std::min<qint64>(kMiB, size - written);
        if (file.write(block.constData(), length) != length)
            return false;
    }
    // On disk before the first run, as a user's file is: a gigabyte still being written back
    // competes with the first run's flushes and with none of the later runs'.
    return file.flush() && ::fsync(file.handle()) == 0;
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// Takes a copy to sort, so the caller's vector keeps its run order, which the first-run goal
// relies on. The rates 300, 340, 320 and 400 give (320 + 340) / 2 = 330; an empty vector gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Other work on the machine shows in every figure; the load average says how much there was.
QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    // Keeps the first three fields, the averages over 1, 5 and 15 minutes, and drops the process
    // counts after them.
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// One decimal, so 1,572,864 bytes print as 1.5. A negative number prints as "-", which covers the
// -1 of a reading that was not taken.
QString mib(qint64 bytes)
{
    return bytes < 0 ? QStringLiteral("-") : QString::number(double(bytes) / double(kMiB), 'f', 1);
}

} // namespace

// Prepares one source file, one service and one session, runs the measurements in turn on them,
// then judges the goals. Status 2 is given for a refused folder or a bad --compare-size, besides
// those named at the top.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The live relay against a plain loopback copy."));
    parser.addHelpOption();
    const QCommandLineOption size_option(QStringLiteral("size"), QStringLiteral("File size in MiB."),
                                         QStringLiteral("MiB"), QStringLiteral("1024"));
    const QCommandLineOption file_option(QStringLiteral("file"), QStringLiteral("An existing file to send."),
                                         QStringLiteral("path"));
    const QCommandLineOption folder_option(QStringLiteral("folder"), QStringLiteral("The folder under test."),
                                           QStringLiteral("path"), QDir::tempPath());
    const QCommandLineOption runs_option(QStringLiteral("runs"), QStringLiteral("Runs; the median is printed too."),
                                         QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption compare_option(
        QStringLiteral("compare-size"),
        QStringLiteral("After the runs, one more relay of this many MiB (e.g. 4096), whose peak memory must stay within "
                       "32 MiB of the runs' peak."),
        QStringLiteral("MiB"));
    parser.addOptions({size_option, file_option, folder_option, runs_option, compare_option});
    parser.process(app);
    // Made absolute so that the paths handed to the child processes do not depend on their working
    // directory.
    const QString folder = QFileInfo(parser.value(folder_option)).absoluteFilePath();
    const int runs = std::max(1, parser.value(runs_option).toInt());
    // Stays 0 without the option, which skips the comparison run; an option that was given but
    // yields no positive size is refused below.
    const qint64 compare_size = parser.value(compare_option).toLongLong() * kMiB;

    const FileSystem fs = file_system_of(folder);
    std::printf("folder %s, file system %s, load average %s\n", qPrintable(folder), qPrintable(fs.name),
                qPrintable(load_average()));
    // Refused before a file is written or a process started.
    if (fs.memory_backed) {
        std::fprintf(stderr, "refused: %s is memory-backed, so its figures say nothing about durable writes\n",
                     qPrintable(fs.name));
        return 2;
    }
    if (parser.isSet(compare_option) && compare_size <= 0) {
        std::fprintf(stderr, "--compare-size needs a size in MiB\n");
        return 2;
    }

    // Lives until main returns and holds the generated source, the comparison file and the
    // service's error output. A file given with --file is read where it lies.
    QTemporaryDir source_dir(QDir(folder).filePath(QStringLiteral("relay-source-XXXXXX")));
    QString source = parser.value(file_option);
    if (source.isEmpty()) {
        source = source_dir.filePath(QStringLiteral("source.bin"));
        if (!write_random_file(source, parser.value(size_option).toLongLong() * kMiB)) {
            std::fprintf(stderr, "could not write the source file\n");
            return 1;
        }
    }
    const qint64 size = QFileInfo(source).size();
    // One read, so the relay and the plain copy start from the same warm cache.
    const QByteArray source_digest = sha256_of(source);
    // Even an empty file has a digest, so an empty result here can only mean that reading failed.
    if (source_digest.isEmpty()) {
        std::fprintf(stderr, "could not read %s\n", qPrintable(source));
        return 1;
    }

    // One service for all the runs, the comparison included, so run_relay charges it by difference
    // and a later run meets a service that has already worked.
    Child service(QStringLiteral(VF_DEVSERVICE), {QStringLiteral("--region"), QStringLiteral("EU")},
                  source_dir.filePath(QStringLiteral("devservice.err")));
    QUrl base;
    wait_for([&] {
        service.read();
        const QByteArray lines = service.raw_lines();
        for (const QByteArray &line : lines.split('\n')) {
            // The third word of the "region" line is the service's address. A line with fewer
            // words gives an empty address, which the check after the wait refuses.
            if (line.startsWith("region "))
                base = QUrl(QString::fromUtf8(line.split(' ').value(2)));
        }
        // An exit of the service also ends the wait, so a failed start is reported without waiting
        // for the full 30 s.
        return lines.contains("ready\n") || !service.running();
    }, 30000);
    if (!base.isValid() || base.host().isEmpty()) {
        std::fprintf(stderr, "the devservice did not start\n");
        return 1;
    }
    const QString cookie = sign_in(base, QStringLiteral("EU"));
    if (cookie.isEmpty()) {
        std::fprintf(stderr, "could not sign in to the devservice\n");
        return 1;
    }

    // A run adds to these only after both its relay and its plain copy succeeded, so the relay,
    // plain, ratio, CPU and peak entries belong together by position. The ceiling and scp vectors
    // can be shorter.
    std::vector<double> relay_rates;
    std::vector<double> plain_rates;
    std::vector<double> ceiling_rates;
    std::vector<double> ratios;
    std::vector<qint64> receiver_peaks;
    std::vector<qint64> sender_peaks;
    std::vector<double> receiver_cpu;
    std::vector<double> scp_rates;
    ScpPeer scp(folder);
    if (!scp.ready())
        std::printf("scp: not run (no scp, ssh-keygen or /usr/sbin/sshd: Debian packages openssh-client and "
                    "openssh-server; scripts/lib.sh installs them)\n");
    // Tells whether relay_rates.front() really is run 1. When the first run failed, the front
    // entry is a later one and says nothing about a cold start.
    bool first_ok = false;
    bool failed = false;
    for (int index = 1; index <= runs; ++index) {
        const RelayRun relay = run_relay(QStringLiteral(VF_RELAY_PEER), base, service.pid(), cookie, source, size,
                                         folder, index);
        if (!relay.ok) {
            std::fprintf(stderr, "run %d failed: %s\n", index, qPrintable(relay.error));
            // The remaining runs still go on and are printed, but the exit status will be 1 in the
            // end.
            failed = true;
            continue;
        }
        const double plain_seconds = plain_copy(source, folder);
        if (plain_seconds <= 0) {
            std::fprintf(stderr, "run %d: the plain copy failed\n", index);
            failed = true;
            continue;
        }
        // The same copy synced at the relay's largest durable batch: the most any batching of
        // synced writes gets out of this disk, shown beside the goal, which it does not change.
        const double synced_seconds = plain_copy(source, folder, 8 * kMiB);
        // The ceiling a lane that syncs file and folder per batch can reach on this disk, at the
        // largest batch and at the mean batch this run's receiver wrote.
        const qint64 mean_batch = mean_batch_bytes(relay.timing_lines, size);
        const double ceiling_largest = synced_write_loop(source, folder, 8 * kMiB);
        // Measured only when the receiver's log gave a mean batch; -1 keeps it out of the lines
        // below.
        const double ceiling_mean = mean_batch > 0 ? synced_write_loop(source, folder, mean_batch) : -1;
        const double size_mib = double(size) / double(kMiB);
        // For 1024 MiB, 2.56 s for the relay and 1.28 s for the plain copy give 400 and 800 MiB/s
        // and a ratio of 0.50.
        const double relay_rate = size_mib / relay.seconds;
        const double plain_rate = size_mib / plain_seconds;
        const double gib = double(size) / kGiB;
        relay_rates.push_back(relay_rate);
        plain_rates.push_back(plain_rate);
        receiver_cpu.push_back(relay.cpu_receiver / gib);
        first_ok = first_ok || index == 1;
        ratios.push_back(relay_rate / plain_rate);
        std::printf("run %d: relay %.1f MiB/s, plain copy %.1f MiB/s, ratio %.2f\n", index, relay_rate, plain_rate,
                    relay_rate / plain_rate);
        if (synced_seconds > 0)
            std::printf("  plain copy synced every 8 MiB: %.1f MiB/s\n", size_mib / synced_seconds);
        // Prefers the ceiling at the batch size that this run really used and falls back to the
        // one at 8 MiB.
        if (ceiling_mean > 0 || ceiling_largest > 0)
            ceiling_rates.push_back(size_mib / (ceiling_mean > 0 ? ceiling_mean : ceiling_largest));
        if (ceiling_largest > 0)
            std::printf("  synced writes, file and folder per 8 MiB batch: %.1f MiB/s, relay at %.2f of it\n",
                        size_mib / ceiling_largest, relay_rate / (size_mib / ceiling_largest));
        if (ceiling_mean > 0)
            std::printf("  synced writes, file and folder per %.2f MiB batch (the relay's mean): %.1f MiB/s, relay "
                        "at %.2f of it\n",
                        double(mean_batch) / double(kMiB), size_mib / ceiling_mean,
                        relay_rate / (size_mib / ceiling_mean));
        std::printf("  CPU s/GiB: sender %.2f, receiver %.2f, devservice %.2f\n", relay.cpu_sender / gib,
                    relay.cpu_receiver / gib, relay.cpu_service / gib);
        for (const QString &line : relay.timing_lines)
            std::printf("  %s\n", qPrintable(line));
        std::printf("  %s\n", qPrintable(relay.phases));
        // The peak is printed as growth over the baseline, while the four marks are absolute
        // values.
        for (const auto &[name, track] : {std::pair{"sender", &relay.sender}, std::pair{"receiver", &relay.receiver}}) {
            std::printf("  %s RSS: baseline %s MiB, peak +%s MiB, at 25/50/75/100%% %s/%s/%s/%s MiB\n", name,
                        qPrintable(mib(track->baseline)), qPrintable(mib(track->peak - track->baseline)),
                        qPrintable(mib(track->at[0])), qPrintable(mib(track->at[1])), qPrintable(mib(track->at[2])),
                        qPrintable(mib(track->at[3])));
        }
        if (scp.ready()) {
            const double scp_seconds = scp.copy(source);
            if (scp_seconds > 0) {
                scp_rates.push_back(size_mib / scp_seconds);
                std::printf("  scp (AES-256-GCM, loopback) %.1f MiB/s, relay / scp %.2f\n", scp_rates.back(),
                            relay_rate / scp_rates.back());
            } else {
                std::fprintf(stderr, "run %d: scp failed\n", index);
            }
        }
        // The growth is stored and not the peak itself, so the memory goals do not depend on the
        // size of the program at rest.
        receiver_peaks.push_back(relay.receiver.peak - relay.receiver.baseline);
        sender_peaks.push_back(relay.sender.peak - relay.sender.baseline);
    }
    // Without a single good run there is nothing to judge, and the extremes below need vectors
    // that are not empty.
    if (relay_rates.empty())
        return 1;
    if (runs > 1) {
        std::printf("median: relay %.1f MiB/s, plain copy %.1f MiB/s, ratio %.2f\n", median(relay_rates),
                    median(plain_rates), median(ratios));
    }

    // The goals, judged on the medians and on the largest memory growth of the runs.
    const double relay_rate = median(relay_rates);
    const double plain_rate = median(plain_rates);
    const qint64 receiver_peak = *std::max_element(receiver_peaks.begin(), receiver_peaks.end());
    const qint64 sender_peak = *std::max_element(sender_peaks.begin(), sender_peaks.end());
    // Both bounds must hold. Below a plain copy of 1200 MiB/s the fixed 300 is the stricter one;
    // at 1600 MiB/s the relay must reach 400.
    const bool rate_goal = relay_rate >= 300 && relay_rate >= 0.25 * plain_rate;
    // Judged on the largest growth of the runs, so one run over the limit is enough to miss the
    // goal.
    const bool memory_goal = receiver_peak <= 96 * kMiB && sender_peak <= 224 * kMiB;
    std::printf("goal rate: relay %.1f MiB/s, at least 300 MiB/s and 25%% of the plain copy (%.1f MiB/s): %s\n",
                relay_rate, 0.25 * plain_rate, verdict(rate_goal));
    // An explanation for the reader; a slow disk does not change the verdict on the rate.
    if (!ceiling_rates.empty())
        std::printf("disk ceiling: synced writes at the relay's mean batch %.1f MiB/s (median), relay at %.2f of it%s\n",
                    median(ceiling_rates), relay_rate / median(ceiling_rates),
                    median(ceiling_rates) < 300 ? "; below 300 MiB/s, so no receiver that syncs each batch reaches "
                                                  "the rate goal on this disk"
                                                : "");
    std::printf("goal memory: receiver +%s MiB (at most +96), sender +%s MiB (at most +224): %s\n",
                qPrintable(mib(receiver_peak)), qPrintable(mib(sender_peak)), verdict(memory_goal));
    bool all_goals = rate_goal && memory_goal;
    // Without scp figures this goal is left out and does not count as missed.
    if (!scp_rates.empty()) {
        const double scp_rate = median(scp_rates);
        // With scp at 300 MiB/s the relay has to reach 330.
        const bool scp_goal = relay_rate >= 1.1 * scp_rate;
        std::printf("goal relay at least 1.1 x scp with the same cipher (%.1f MiB/s, scp %.1f MiB/s, ratio %.2f): %s\n",
                    1.1 * scp_rate, scp_rate, relay_rate / scp_rate, verdict(scp_goal));
        all_goals = all_goals && scp_goal;
    }
    // A user's transfer is the first of its process's life and of the pages it takes: it must
    // run as fast as the ones after it.
    if (first_ok && relay_rates.size() >= 2) {
        // The first run is left out of its own yardstick. With the later runs at a median of 400
        // MiB/s, it must reach 360.
        const std::vector<double> later_rates(relay_rates.begin() + 1, relay_rates.end());
        const std::vector<double> later_cpu(receiver_cpu.begin() + 1, receiver_cpu.end());
        const double later = median(later_rates);
        const bool first_goal = relay_rates.front() >= 0.9 * later;
        std::printf("first run: relay %.1f MiB/s, receiver %.2f CPU-s/GiB; later runs (median) %.1f MiB/s, "
                    "%.2f CPU-s/GiB; first / later %.2f\n",
                    relay_rates.front(), receiver_cpu.front(), later, median(later_cpu),
                    later > 0 ? relay_rates.front() / later : 0.0);
        // The plain copy's own swing says how much of a difference the machine makes by itself.
        const double plain_swing = (*std::max_element(plain_rates.begin(), plain_rates.end())
                                       - *std::min_element(plain_rates.begin(), plain_rates.end()))
            / plain_rate;
        // Plain copies between 600 and 900 MiB/s with a median of 800 swing by 300 / 800 = 0.375,
        // more than a third, so the note is added. The verdict still counts towards the goals.
        std::printf("goal first run at least 0.9 x the later runs: %s%s\n", verdict(first_goal),
                    plain_swing > 1.0 / 3 ? " (the plain copy swung by more than a third: the host's noise "
                                            "makes this verdict unsafe)"
                                          : "");
        all_goals = all_goals && first_goal;
    } else {
        std::printf("goal first run at least 0.9 x the later runs: not measured (needs --runs 2 or more)\n");
    }
    if (compare_size > 0) {
        const QString larger = source_dir.filePath(QStringLiteral("compare.bin"));
        // Starts as not ok, so a comparison file that could not be written or read is reported by
        // the same branch as a failed transfer.
        RelayRun relay;
        if (!write_random_file(larger, compare_size)) {
            relay.error = QStringLiteral("could not write the comparison file");
        } else if (sha256_of(larger).isEmpty()) {
            relay.error = QStringLiteral("could not read the comparison file");
        } else {
            // The index after the last run gives this transfer a commit id that none of the runs
            // used.
            relay = run_relay(QStringLiteral(VF_RELAY_PEER), base, service.pid(), cookie, larger, compare_size, folder,
                              runs + 1);
        }
        QFile::remove(larger);
        if (!relay.ok) {
            std::fprintf(stderr, "the %s MiB comparison run failed: %s\n", qPrintable(mib(compare_size)),
                         qPrintable(relay.error));
            failed = true;
            all_goals = false;
        } else {
            const qint64 receiver_larger = relay.receiver.peak - relay.receiver.baseline;
            const qint64 sender_larger = relay.sender.peak - relay.sender.baseline;
            // The limit is set by the largest growth of the ordinary runs: if the receiver grew by
            // 70 MiB there, it may grow by 102 MiB here. Memory that rises with the size of the
            // file would go past that.
            const bool flat = receiver_larger <= receiver_peak + 32 * kMiB && sender_larger <= sender_peak + 32 * kMiB;
            std::printf("goal flat memory: at %s MiB receiver +%s MiB, sender +%s MiB, within 32 MiB of +%s and +%s: "
                        "%s (relay %.1f MiB/s)\n",
                        qPrintable(mib(compare_size)), qPrintable(mib(receiver_larger)), qPrintable(mib(sender_larger)),
                        qPrintable(mib(receiver_peak)), qPrintable(mib(sender_peak)), verdict(flat),
                        double(compare_size) / double(kMiB) / relay.seconds);
            all_goals = all_goals && flat;
        }
    } else {
        std::printf("goal flat memory: not measured (--compare-size 4096 runs it)\n");
    }
    std::printf("goals %s (set for the 8-core machine; load average at the end %s)\n", verdict(all_goals),
                qPrintable(load_average()));
    QStringList raw;
    for (const double rate : relay_rates)
        raw << QString::number(rate, 'f', 1);
    // relay_agents_benchmark reads this line. It expects exactly eight tab-separated columns,
    // "relay" and "throughput" first and the median as the fifth, so a change of the layout has to
    // be made there too.
    std::printf("relay\tthroughput\tMiB/s\t%.1f\t%.1f\t%.1f\t%zu\t%s\n",
                *std::min_element(relay_rates.begin(), relay_rates.end()), median(relay_rates),
                *std::max_element(relay_rates.begin(), relay_rates.end()), relay_rates.size(),
                qPrintable(raw.join(u',')));
    // A failed run outranks the goals: the status is 1 even when the runs that succeeded met all
    // of them.
    if (failed)
        return 1;
    return all_goals ? 0 : 3;
}
