// The cloud transfer end to end, sender and receiver peers and the devservice each a process of
// their own on loopback, beside curl moving the same bytes through the devservice's plain blob
// route on the same listener, disk and worker threads.
// Usage (inside tests/support/with_test_keyring.sh): cloud_transfer_benchmark [--size MiB]
//   [--compare-size MiB] [--runs n] [--folder dir] [--background] [--file path]
// The folder (default: the temporary folder) must be on a disk: memory-backed file systems are
// refused. Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed.

#include "bench_cloud_crypto_cost.h"
#include "bench_peer_process.h"
#include "crypto_hash/digest.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr qint64 kMiB = 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// A segment's plaintext and ciphertext at 32 frames.
constexpr qint64 kPlain = 32 * kMiB;
// The sealed form adds 28 bytes per frame: 32 * 28 = 896.
constexpr qint64 kCipher = 32 * kMiB + 896;
// Room for 16 segments held as plaintext and ciphertext at once, plus 128 MiB: 16 * 64 + 128 =
// 1152 MiB and 14 KiB for the frame overhead.
constexpr qint64 kSenderCap = 16 * (kPlain + kCipher) + 128 * kMiB;
// The same sum for 64 segments: 64 * 64 + 128 = 4224 MiB and 56 KiB. Their plaintext alone is 2
// GiB, which is why a smaller file cannot fill the window.
constexpr qint64 kReceiverCap = 64 * (kPlain + kCipher) + 128 * kMiB;
// The tolerance of the flat-memory goal, a little over 64 MiB.
constexpr qint64 kOneSegment = kPlain + kCipher;

using vf::bench::Child;
using vf::bench::crypto_cost_per_gib;
using vf::bench::CryptoCost;
using vf::bench::thread_cpu_now;
using vf::bench::cpu_seconds;
using vf::bench::file_system_of;
using vf::bench::FileSystem;
using vf::bench::rss_bytes;
using vf::bench::sha256_of;
using vf::bench::sync_path;
using vf::bench::wait_for;

// Turns the asynchronous request into a blocking one with a local event loop. The caller owns the
// reply and must let it go before the manager, which sign_in() ensures by declaring the manager
// first.
std::unique_ptr<QNetworkReply> post(QNetworkAccessManager &network, const QUrl &base,
    const char *path, const QByteArray &body, const QString &type)
{
    // The paths passed in start with a slash, so resolving replaces whatever path the base has and
    // keeps its host and port.
    QNetworkRequest request(base.resolved(QUrl(QString::fromLatin1(path))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    QNetworkReply *reply = network.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Entering the loop after the finished signal has already been sent would wait forever, hence
    // the check.
    if (!reply->isFinished())
        loop.exec();
    return std::unique_ptr<QNetworkReply>(reply);
}

// Without an HTTP answer the attribute is missing and this gives 0, which matches none of the
// expected codes.
int status_of(const std::unique_ptr<QNetworkReply> &reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A new account through /__dev/, then a session through the sign-in with its challenge.
QString sign_in(const QUrl &base)
{
    QNetworkAccessManager network;
    const QByteArray json = "application/json";
    const QJsonObject account { { "username", "bench" }, { "email", "bench@example.test" },
        { "password", "bench-password" } };
    // The || runs the two requests in order and skips the second when the first fails. Account
    // creation has to answer 201 and the verify-next call 200, and both come before the challenge
    // is requested.
    if (status_of(post(network, base, "/__dev/accounts", QJsonDocument(account).toJson(), json))
            != 201
        || status_of(post(network, base, "/__dev/desktop-challenges/verify-next",
               QJsonDocument(QJsonObject { { "region", "EU" } }).toJson(), json))
            != 200)
        return {};
    // A reply that is not the expected JSON leaves the id empty. There is no separate check for
    // that; the outcome is decided by whether the login sets the cookie.
    const auto challenge = post(network, base, "/api/v1/desktop-login-challenges", "{}", json);
    const QString id = QJsonDocument::fromJson(challenge->readAll())
                           .object()
                           .value("desktop_login_challenge_id")
                           .toString();
    QUrlQuery form;
    form.addQueryItem("username", "bench");
    form.addQueryItem("password", "bench-password");
    form.addQueryItem("remember_me", "false");
    form.addQueryItem("desktop_login_challenge_id", id);
    const auto login
        = post(network, base, "/api/v1/desktop-login", form.toString(QUrl::FullyEncoded).toUtf8(),
            QStringLiteral("application/x-www-form-urlencoded"));
    // The status of the login is not looked at: the session cookie is the proof of success, and
    // its absence gives the empty string that main() treats as a failed sign-in.
    for (const QNetworkCookie &cookie :
        login->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>()) {
        if (cookie.name() == "vf_sid")
            return QString::fromUtf8(cookie.value());
    }
    return {};
}

// What drive() records about one peer process. -1 stands for a value not yet read.
struct RssTrack
{
    qint64 baseline = -1;
    qint64 peak = -1;
    qint64 at[4] = { -1, -1, -1, -1 }; // at 25, 50, 75 and 100% of the transfer
    qint64 budget = 0; // the governor's memory_budget_bytes
    double cpu = 0;
    // Memory added over the idle baseline, so the goals judge the transfer and not the size of the
    // program itself: idle 40 MiB and peak 600 MiB give 560.
    [[nodiscard]] qint64 growth() const { return peak - baseline; }
};

// A negative count means not measured and prints as a dash.
QString mib(qint64 bytes)
{
    return bytes < 0 ? QStringLiteral("-") : QString::number(double(bytes) / double(kMiB), 'f', 1);
}

// The outcome of one send, one receive and the curl comparison. ok starts false, so each early
// return in run_cloud() needs to set nothing but the error text.
struct CloudRun
{
    bool ok = false;
    QString error;
    qint64 size = 0;
    // The durations from here on are in seconds, and -1 marks a missing stamp or a failed curl.
    double send_seconds = 0;
    double seal_seconds = 0;
    double receive_seconds = 0;
    double saved_seconds = 0;
    double curl_up_seconds = 0;
    double curl_down_seconds = 0;
    // CPU seconds the devservice used during the cloud send and receive together.
    double cpu_service = 0;
    RssTrack sender;
    RssTrack receiver;
};

// The bytes the peer's checkpoints say are durable: whole segments, at most the file.
qint64 checkpointed_bytes(Child &peer, qint64 size)
{
    // Keeps the highest count seen, so the order of the checkpoint lines does not matter. With no
    // checkpoint yet the result is 0.
    qint64 segments = 0;
    for (const QJsonObject &line : peer.events()) {
        if (line.value(QStringLiteral("event")).toString() == QLatin1String("checkpoint"))
            segments
                = std::max<qint64>(segments, line.value(QStringLiteral("segments")).toInteger());
    }
    // The last segment may be short: a 40 MiB file ends at 2 segments, which would read as 64 MiB
    // without the cap.
    return std::min(size, segments * kPlain);
}

// Seconds between two events of the same peer, taken from its own steady clock, so the delay in
// reading its output does not count. -1 when either event is missing.
double span(const std::optional<QJsonObject> &from, const std::optional<QJsonObject> &to)
{
    if (!from || !to)
        return -1;
    // Subtracting as integers first keeps the nanoseconds, which large stamps could lose once
    // turned into doubles.
    return double(to->value(QStringLiteral("steady_ns")).toInteger()
               - from->value(QStringLiteral("steady_ns")).toInteger())
        / 1e9;
}

// One peer from the start of its stdin wait to its end, sampled every 100 ms.
bool drive(Child &peer, const QByteArray &first_line, qint64 size, RssTrack &track,
    const char *end_event, QString *error)
{
    // Waiting on standard input now: its idle baseline.
    QThread::msleep(300);
    // Has to be read before the first line is written, since that line starts the peer's work.
    track.baseline = rss_bytes(peer.pid());
    const double cpu_before = cpu_seconds(peer.pid());
    // Holds the last good reading. Once the process is gone its figures can no longer be read, and
    // a failed reading must not replace the total.
    double cpu = cpu_before;
    peer.process().write(first_line + "\n");
    // Tells the peer that its input ends after this one line; data already written is still
    // delivered first.
    peer.process().closeWriteChannel();
    const auto sample = [&] {
        const qint64 rss = rss_bytes(peer.pid());
        const double used = cpu_seconds(peer.pid());
        if (used >= 0)
            cpu = used;
        // The peer has gone or could not be read, so there is no memory figure to record.
        if (rss < 0)
            return;
        track.peak = std::max(track.peak, rss);
        const qint64 done = checkpointed_bytes(peer, size);
        // Records the memory at the first sample at or past each quarter. Multiplying avoids
        // rounding: a 1024 MiB file passes 25 % at 8 segments, as 256 * 4 >= 1024 * 1. One sample
        // may fill several quarters when a small file jumps ahead.
        for (int quarter = 0; quarter < 4; ++quarter) {
            if (track.at[quarter] < 0 && size > 0 && done * 4 >= size * (quarter + 1))
                track.at[quarter] = rss;
        }
    };
    QTimer sampler;
    // sample refers to locals of this function, which holds because the timer is a local too and
    // its connection ends with it.
    QObject::connect(&sampler, &QTimer::timeout, sample);
    sampler.start(100);
    // Three ways out besides the one-hour limit: the expected event, a failed event, or the end of
    // the process. The output is read at the start of each round so that the tests see the newest
    // lines.
    const bool ended = wait_for(
        [&] {
            peer.read();
            return peer.find(QString::fromLatin1(end_event)) || peer.find(QStringLiteral("failed"))
                || !peer.running();
        },
        3600000);
    // One more sample outside the timer, for progress made since the last tick; a very short
    // transfer might otherwise miss its later quarters.
    sample();
    sampler.stop();
    // Covers the work after the baseline, so the peer's start-up is left out.
    track.cpu = cpu - cpu_before;
    if (const auto starting = peer.find(QStringLiteral("starting")))
        track.budget = starting->value(QStringLiteral("memory_budget_bytes")).toInteger();
    // Gives the peer up to a minute to exit by itself after its last event.
    wait_for([&] { return !peer.running(); }, 60000);
    // ended is also true after a failed event or an early exit, so the expected event itself has
    // to be present. The peer's own output becomes the error text.
    if (!ended || !peer.find(QString::fromLatin1(end_event))) {
        *error = QString::fromUtf8(peer.raw_lines()).trimmed();
        return false;
    }
    return true;
}

// curl against the blob route: the same listener, disk and workers, no grants or hashing.
double curl(const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer timer;
    // Started before the process, so the time includes launching curl.
    timer.start();
    // With -f an HTTP error gives a non-zero exit code, which is returned as -1; without it an
    // error page would be timed as a transfer.
    process.start(QStringLiteral("curl"), QStringList { QStringLiteral("-sSf") } + arguments);
    if (!process.waitForFinished(3600000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e9;
}

// Measures one file in a fixed order: send, receive, then curl both ways, then the digests. index
// names the blob, and memory_percent 0 leaves the peers' own default in place.
CloudRun run_cloud(const QUrl &api, const QUrl &objects, qint64 service_pid, const QString &cookie,
    const QString &source, const QString &folder, int index, bool background, int memory_percent)
{
    CloudRun run;
    run.size = QFileInfo(source).size();
    // Made inside the folder under test, so the peers' state and the received copies land on the
    // disk being measured. It is removed on return, after the peers declared in the inner scopes
    // are gone.
    QTemporaryDir work(QDir(folder).filePath(QStringLiteral("cloud-bench-XXXXXX")));
    if (!work.isValid()) {
        run.error = QStringLiteral("could not make a work folder");
        return run;
    }
    const QString logs = work.filePath(QStringLiteral("logs"));
    const QString out = work.filePath(QStringLiteral("received.bin"));
    // What earlier runs left dirty is written back now, not inside this run's timings.
    ::sync();
    // The service lives across runs, so its use is a difference between two readings.
    const double service_before = cpu_seconds(service_pid);
    QStringList send_arguments { QStringLiteral("send"), source, QStringLiteral("--service"),
        api.toString(), QStringLiteral("--state"), work.filePath(QStringLiteral("send-state")),
        QStringLiteral("--allow-local-http"), QStringLiteral("--print-link"),
        QStringLiteral("--log-dir"), logs };
    // The dash stands where the link would be; the link goes in on standard input through drive()
    // instead.
    QStringList receive_arguments { QStringLiteral("receive"), QStringLiteral("-"), out,
        QStringLiteral("--state"), work.filePath(QStringLiteral("receive-state")),
        QStringLiteral("--allow-local-http"), QStringLiteral("--log-dir"), logs };
    // Applies to the sender alone, whereas the memory share below goes to both peers.
    if (background)
        send_arguments << QStringLiteral("--background");
    if (memory_percent > 0) {
        send_arguments << QStringLiteral("--memory-percent") << QString::number(memory_percent);
        receive_arguments << QStringLiteral("--memory-percent") << QString::number(memory_percent);
    }

    // Declared outside the sender's scope, because the sender must be gone before the receiver
    // starts and the link has to outlive it.
    QString link;
    {
        Child sender(QStringLiteral(VF_CLOUD_PEER), send_arguments,
            work.filePath(QStringLiteral("send.err")));
        // A background send is readable once the service's processing completes.
        if (!drive(sender, cookie.toUtf8(), run.size, run.sender,
                background ? "processing_complete" : "sealed", &run.error))
            return run;
        // Ends at the completed event, so sealing is not part of the send rate but has its own
        // figure below.
        run.send_seconds = span(
            sender.find(QStringLiteral("starting")), sender.find(QStringLiteral("completed")));
        run.seal_seconds
            = span(sender.find(QStringLiteral("completed")), sender.find(QStringLiteral("sealed")));
        link = sender.find(QStringLiteral("starting"))->value(QStringLiteral("link")).toString();
    }
    {
        Child receiver(QStringLiteral(VF_CLOUD_PEER), receive_arguments,
            work.filePath(QStringLiteral("receive.err")));
        if (!drive(receiver, link.toUtf8(), run.size, run.receiver, "saved", &run.error))
            return run;
        // The peer's own digest of the file it saved, for its report, is no part of the receive.
        if (const auto completed = receiver.find(QStringLiteral("completed")))
            run.receiver.cpu -= double(completed->value(QStringLiteral("report_cpu_ns")).toInteger()) / 1e9;
        run.receive_seconds = span(
            receiver.find(QStringLiteral("starting")), receiver.find(QStringLiteral("completed")));
        run.saved_seconds = span(
            receiver.find(QStringLiteral("completed")), receiver.find(QStringLiteral("saved")));
    }
    // Read before curl starts, as its transfers go through the same service and would be added to
    // the figure.
    run.cpu_service = cpu_seconds(service_pid) - service_before;

    // The plain client on the same bytes, its download synced like the receiver's writes.
    QUrl blob = objects;
    // The index differs between the runs main() makes: 1 to runs, then runs plus the size in MiB
    // for the comparisons, and runs + 9000 for the lowered budget.
    blob.setPath(QStringLiteral("/__dev/blob/bench-%1").arg(index));
    const QString copy = work.filePath(QStringLiteral("curl.bin"));
    run.curl_up_seconds = curl({ QStringLiteral("-T"), source, blob.toString() });
    // A second timer around the download, because its figure has to include the syncs that follow
    // curl's own exit.
    QElapsedTimer timer;
    timer.start();
    const double fetched = curl({ QStringLiteral("-o"), copy, blob.toString() });
    // The file first, then the folder that holds its entry. Each step runs only if the one before
    // succeeded, and a failed one turns the download time into -1.
    const bool synced = fetched > 0 && sync_path(copy, false) && sync_path(work.path(), true);
    run.curl_down_seconds = synced ? double(timer.nsecsElapsed()) / 1e9 : -1;
    // Frees the service's disk before the next run. The result is not used, as the measurements
    // are already taken.
    curl({ QStringLiteral("-X"), QStringLiteral("DELETE"), blob.toString() });
    if (run.curl_up_seconds <= 0 || run.curl_down_seconds <= 0) {
        run.error = QStringLiteral("curl failed");
        return run;
    }
    // Only after the clocks stopped: a wrong file makes the run a failure, never a figure.
    if (sha256_of(out) != sha256_of(source) || sha256_of(copy) != sha256_of(source)) {
        run.error = QStringLiteral("a received file differs from the source");
        return run;
    }
    // span() gives -1 for a missing stamp, and a zero time would break the rates, so both have to
    // be positive.
    run.ok = run.send_seconds > 0 && run.receive_seconds > 0;
    if (!run.ok)
        run.error = QStringLiteral("a peer's stamps are missing");
    return run;
}

// Writes exactly size bytes, a MiB at a time, so memory use does not depend on the size.
bool write_random_file(const QString &path, qint64 size)
{
    QFile file(path);
    if (size <= 0 || !file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(kMiB), Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += kMiB) {
        // fillRange counts 32-bit words: 1048576 / 4 = 262144. Each block gets new contents.
        QRandomGenerator::global()->fillRange(
            reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        // Shortens the last block when size is not a whole number of MiB.
        const qint64 length = std::min<qint64>(kMiB, size - written);
        if (file.write(block.constData(), length) != length)
            return false;
    }
    // Hands the buffered rest to the kernel and reports a late write error. It does not force the
    // data to disk; the sync() at the start of run_cloud() does that outside the timings.
    return file.flush();
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// Takes a copy because it sorts, and tab_line() still needs the caller's values in run order. With
// an even count it averages the middle two: 300, 260, 280, 310 give (280 + 300) / 2 = 290.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The 1, 5 and 15 minute averages, the first three fields of the file, without the process counts
// after them.
QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// Meant for runs with ok set, since it divides by times that are -1 or 0 otherwise.
void print_run(const char *label, const CloudRun &run)
{
    const double size_mib = double(run.size) / double(kMiB);
    const double gib = double(run.size) / kGiB;
    const double send = size_mib / run.send_seconds;
    const double receive = size_mib / run.receive_seconds;
    const double up = size_mib / run.curl_up_seconds;
    const double down = size_mib / run.curl_down_seconds;
    std::printf("%s (%s MiB): cloud send %.1f MiB/s, curl upload %.1f MiB/s, ratio %.2f; cloud "
                "receive %.1f MiB/s, "
                "curl download with sync %.1f MiB/s, ratio %.2f\n",
        label, qPrintable(mib(run.size)), send, up, send / up, receive, down, receive / down);
    std::printf("  seal %.3f s, saved confirmation %.3f s\n", run.seal_seconds, run.saved_seconds);
    // CPU seconds are scaled to a GiB so that sizes compare: 2 s for a 512 MiB file prints as 4.
    std::printf("  CPU s/GiB: sender %.2f, receiver %.2f, devservice %.2f\n", run.sender.cpu / gib,
        run.receiver.cpu / gib, run.cpu_service / gib);
    // The pairs hold pointers into run, so the tracks are not copied.
    for (const auto &[name, track] :
        { std::pair { "sender", &run.sender }, std::pair { "receiver", &run.receiver } }) {
        std::printf("  %s RSS: idle %s MiB, peak growth +%s MiB, at 25/50/75/100%% %s/%s/%s/%s "
                    "MiB, governor budget %s MiB\n",
            name, qPrintable(mib(track->baseline)), qPrintable(mib(track->growth())),
            qPrintable(mib(track->at[0])), qPrintable(mib(track->at[1])),
            qPrintable(mib(track->at[2])), qPrintable(mib(track->at[3])),
            qPrintable(mib(track->budget)));
    }
}

// One tab-separated line for scripts: name, unit, minimum, median, maximum, count, then the single
// values in run order. 250 and 300 give 250.00, 275.00, 300.00, 2 and "250.00,300.00". An empty
// list prints nothing.
void tab_line(const char *figure, const char *unit, const std::vector<double> &values)
{
    if (values.empty())
        return;
    QStringList raw;
    for (const double value : values)
        raw << QString::number(value, 'f', 2);
    std::printf("cloud\t%s\t%s\t%.2f\t%.2f\t%.2f\t%zu\t%s\n", figure, unit,
        *std::min_element(values.begin(), values.end()), median(values),
        *std::max_element(values.begin(), values.end()), values.size(), qPrintable(raw.join(u',')));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The cloud transfer end to end against curl on the same bytes."));
    parser.addHelpOption();
    const QCommandLineOption size_option(QStringLiteral("size"),
        QStringLiteral("File size in MiB."), QStringLiteral("MiB"), QStringLiteral("1024"));
    const QCommandLineOption compare_option(QStringLiteral("compare-size"),
        QStringLiteral("Adds runs of 2 GiB and of this many MiB (4096 for the flat-memory goal)."),
        QStringLiteral("MiB"));
    const QCommandLineOption runs_option(QStringLiteral("runs"),
        QStringLiteral("Runs; the median is printed too."), QStringLiteral("n"),
        QStringLiteral("1"));
    const QCommandLineOption folder_option(QStringLiteral("folder"),
        QStringLiteral("The folder under test."), QStringLiteral("path"), QDir::tempPath());
    const QCommandLineOption background_option(
        QStringLiteral("background"), QStringLiteral("Send in the background upload mode."));
    // Another benchmark's file, so both figures come from the same bytes.
    const QCommandLineOption file_option(QStringLiteral("file"),
        QStringLiteral("Sends this file instead of a new random one (--size is then ignored)."),
        QStringLiteral("path"));
    parser.addOptions({ size_option, compare_option, runs_option, folder_option,
        background_option, file_option });
    parser.process(app);
    const QString folder = QFileInfo(parser.value(folder_option)).absoluteFilePath();
    // Zero, negative and unreadable counts all become one run.
    const int runs = std::max(1, parser.value(runs_option).toInt());
    const qint64 size = parser.value(size_option).toLongLong() * kMiB;
    // Without the option the text is empty and converts to 0, which later skips the comparison
    // runs.
    const qint64 compare_size = parser.value(compare_option).toLongLong() * kMiB;
    const bool background = parser.isSet(background_option);
    if (size <= 0 || (parser.isSet(compare_option) && compare_size <= 0)) {
        std::fprintf(stderr, "--size and --compare-size need a size in MiB\n");
        return 2;
    }

    // Checked before anything is written there.
    const FileSystem fs = file_system_of(folder);
    std::printf("folder %s, file system %s, load average %s, %s mode\n", qPrintable(folder),
        qPrintable(fs.name), qPrintable(load_average()), background ? "background" : "confirmed");
    if (fs.memory_backed) {
        std::fprintf(stderr,
            "refused: %s is memory-backed, so its figures say nothing about durable writes\n",
            qPrintable(fs.name));
        return 2;
    }

    // Holds the source, the service's objects and its error log. The service is declared later and
    // so destroyed first, before the folder under it is removed.
    QTemporaryDir source_dir(QDir(folder).filePath(QStringLiteral("cloud-source-XXXXXX")));
    const QString source = parser.isSet(file_option)
        ? QFileInfo(parser.value(file_option)).absoluteFilePath()
        : source_dir.filePath(QStringLiteral("source.bin"));
    // Written, then read once, so every measurement starts from the same warm cache.
    if ((!parser.isSet(file_option) && !write_random_file(source, size))
        || sha256_of(source).isEmpty()) {
        std::fprintf(stderr, "could not write the source file\n");
        return 1;
    }

    // Every check of the service stays on: the peers meet it as they meet the real one.
    Child service(QStringLiteral(VF_DEVSERVICE),
        { QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--cloud-objects"),
            source_dir.filePath(QStringLiteral("objects")) },
        source_dir.filePath(QStringLiteral("devservice.err")));
    QUrl api;
    QUrl objects;
    // Picks the two addresses out of the service's start-up lines: three words beginning with
    // region, two beginning with objects. It stops at the ready line, when the service exits, or
    // after 30 seconds.
    wait_for(
        [&] {
            service.read();
            const QByteArray lines = service.raw_lines();
            for (const QByteArray &line : lines.split('\n')) {
                const QList<QByteArray> words = line.split(' ');
                if (words.size() == 3 && words.at(0) == "region")
                    api = QUrl(QString::fromUtf8(words.at(2)));
                if (words.size() == 2 && words.at(0) == "objects")
                    objects = QUrl(QString::fromUtf8(words.at(1)));
            }
            // The newline is part of the test, so a half-read line does not count as ready.
            return lines.contains("ready\n") || !service.running();
        },
        30000);
    // One session serves every run below; its cookie is the line each sender reads first.
    const QString cookie = api.isValid() ? sign_in(api) : QString();
    // Covers all the ways the start can go wrong, as an unusable API address also leaves the
    // cookie empty.
    if (!objects.isValid() || cookie.isEmpty()) {
        std::fprintf(stderr, "the devservice did not start or the sign-in failed\n");
        return 1;
    }

    std::vector<double> send_rates, receive_rates, up_rates, down_rates, send_ratios,
        receive_ratios, sender_cpu, receiver_cpu;
    qint64 sender_peak = 0;
    qint64 receiver_peak = 0;
    bool failed = false;
    for (int index = 1; index <= runs; ++index) {
        const CloudRun run
            = run_cloud(api, objects, service.pid(), cookie, source, folder, index, background, 0);
        if (!run.ok) {
            // A failed run adds no figures but is remembered: the remaining runs go on, and the
            // exit status is 1 at the end.
            std::fprintf(stderr, "run %d failed: %s\n", index, qPrintable(run.error));
            failed = true;
            continue;
        }
        print_run(qPrintable(QStringLiteral("run %1").arg(index)), run);
        const double size_mib = double(run.size) / double(kMiB);
        send_rates.push_back(size_mib / run.send_seconds);
        receive_rates.push_back(size_mib / run.receive_seconds);
        up_rates.push_back(size_mib / run.curl_up_seconds);
        down_rates.push_back(size_mib / run.curl_down_seconds);
        // Each ratio pairs a run with its own curl transfer, so a slow moment of the disk weighs
        // on both sides. The median is later taken over these ratios, not formed from two medians.
        send_ratios.push_back(send_rates.back() / up_rates.back());
        receive_ratios.push_back(receive_rates.back() / down_rates.back());
        // The worst run counts for memory, unlike the speeds, which are judged by their median.
        sender_peak = std::max(sender_peak, run.sender.growth());
        receiver_peak = std::max(receiver_peak, run.receiver.growth());
        sender_cpu.push_back(run.sender.cpu / (double(run.size) / kGiB));
        receiver_cpu.push_back(run.receiver.cpu / (double(run.size) / kGiB));
    }
    // With no successful run there is nothing to judge, and the medians below would all be 0.
    if (send_rates.empty())
        return 1;
    // Measured after the runs, in this process, so the peers never share the machine with it.
    const CryptoCost crypto = crypto_cost_per_gib();
    if (runs > 1)
        std::printf("median: cloud send %.1f MiB/s (%.2f of curl), cloud receive %.1f MiB/s (%.2f "
                    "of curl)\n",
            median(send_rates), median(send_ratios), median(receive_rates), median(receive_ratios));

    // Both conditions have to hold: 600 MiB/s against a curl upload of 1600 is well above 250 but
    // only 0.375 of curl, so it misses.
    const bool send_goal = median(send_rates) >= 250 && median(send_ratios) >= 0.40;
    const bool receive_goal = median(receive_rates) >= 250 && median(receive_ratios) >= 0.40;
    const bool cap_goal = sender_peak <= kSenderCap && receiver_peak <= kReceiverCap;
    std::printf(
        "goal send: %.1f MiB/s, at least 250 MiB/s and 40%% of curl's upload (%.1f MiB/s): %s\n",
        median(send_rates), 0.40 * median(up_rates), verdict(send_goal));
    std::printf("goal receive: %.1f MiB/s, at least 250 MiB/s and 40%% of curl's synced download "
                "(%.1f MiB/s): %s\n",
        median(receive_rates), 0.40 * median(down_rates), verdict(receive_goal));
    std::printf(
        "goal memory caps: sender +%s MiB (at most +%s), receiver +%s MiB (at most +%s): %s\n",
        qPrintable(mib(sender_peak)), qPrintable(mib(kSenderCap)), qPrintable(mib(receiver_peak)),
        qPrintable(mib(kReceiverCap)), verdict(cap_goal));
    bool all_goals = send_goal && receive_goal && cap_goal;
    {
        const double send_cpu = median(sender_cpu);
        const double receive_cpu = median(receiver_cpu);
        // side(true) gives the sender's share and side(false) the receiver's, here and in the
        // lines below.
        std::printf("the encryption and digests a GiB needs on one thread here: seal %.2f, open %.2f, one "
                    "SHA-512 pass %.2f CPU-s (open plus two passes %.2f), so sender %.2f and receiver %.2f "
                    "(its open in place with both digests, segments in groups side by side)\n",
            crypto.seal, crypto.open, crypto.digest, crypto.open + 2 * crypto.digest, crypto.side(true),
            crypto.side(false));
        // What the transfer costs beyond the bare cryptography. With 2.0 measured and 1.5 for the
        // cryptography, 0.5 is left, or 25 %.
        std::printf("CPU-s/GiB above them: sender %.2f of %.2f (%.0f %%), receiver %.2f of %.2f (%.0f %%)\n",
            send_cpu - crypto.side(true), send_cpu,
            send_cpu > 0 ? 100 * (send_cpu - crypto.side(true)) / send_cpu : 0.0, receive_cpu - crypto.side(false),
            receive_cpu, receive_cpu > 0 ? 100 * (receive_cpu - crypto.side(false)) / receive_cpu : 0.0);
        // A negative digest cost fails the goal whatever the peers used.
        const bool cpu_goal = crypto.digest >= 0 && send_cpu <= 2.5 && receive_cpu <= 2.5;
        std::printf("goal CPU: sender %.2f, receiver %.2f CPU-s/GiB, at most 2.5 each: %s\n", send_cpu,
            receive_cpu, verdict(cpu_goal));
        tab_line("cloud_sender_cpu", "s/GiB", sender_cpu);
        tab_line("cloud_receiver_cpu", "s/GiB", receiver_cpu);
        all_goals = all_goals && cpu_goal;
    }

    // The sender fills its 16 segments at 1 GiB, the receiver its window only past 2 GiB.
    if (compare_size > 0) {
        // Filled only by successful runs, so the flat-memory goal is judged when both are present.
        std::optional<CloudRun> two;
        std::optional<CloudRun> large;
        for (const qint64 bytes : { qint64(2048) * kMiB, compare_size }) {
            // Both sizes use the same name, one after the other.
            const QString larger = source_dir.filePath(QStringLiteral("compare.bin"));
            CloudRun run;
            if (!write_random_file(larger, bytes) || sha256_of(larger).isEmpty())
                run.error = QStringLiteral("could not write the comparison file");
            else
                run = run_cloud(api, objects, service.pid(), cookie, larger, folder,
                    runs + int(bytes / kMiB), background, 0);
            // Removed whether the run succeeded or not, so the next file does not need room beside
            // it.
            QFile::remove(larger);
            if (!run.ok) {
                std::fprintf(stderr, "the %s MiB run failed: %s\n", qPrintable(mib(bytes)),
                    qPrintable(run.error));
                failed = true;
                all_goals = false;
                // One figure alone cannot show flatness, so the second run is not started after a
                // failure.
                break;
            }
            print_run(qPrintable(QStringLiteral("compare")), run);
            (bytes == compare_size ? large : two) = run;
        }
        if (two && large) {
            // The sender is held against its peak from the main runs and the receiver against the
            // 2 GiB run, because its window is not full before that. Each may grow by one segment
            // more, about 64 MiB.
            const bool flat = large->sender.growth() <= sender_peak + kOneSegment
                && large->receiver.growth() <= two->receiver.growth() + kOneSegment;
            std::printf("goal flat memory: at %s MiB sender +%s MiB (1 GiB: +%s), receiver +%s MiB "
                        "(2 GiB: +%s), "
                        "each within %s MiB: %s\n",
                qPrintable(mib(compare_size)), qPrintable(mib(large->sender.growth())),
                qPrintable(mib(sender_peak)), qPrintable(mib(large->receiver.growth())),
                qPrintable(mib(two->receiver.growth())), qPrintable(mib(kOneSegment)),
                verdict(flat));
            all_goals = all_goals && flat;
        }
    } else {
        std::printf("goal flat memory: not measured (--compare-size 4096 runs it)\n");
    }

    // The resource limits' lowest memory share: the transfer still completes, within budget.
    const CloudRun lowered = run_cloud(
        api, objects, service.pid(), cookie, source, folder, runs + 9000, background, 10);
    // Counts as a failure, not as a missed goal, so the exit status becomes 1.
    if (!lowered.ok) {
        std::fprintf(
            stderr, "the run at --memory-percent 10 failed: %s\n", qPrintable(lowered.error));
        failed = true;
        all_goals = false;
    } else {
        print_run("memory-percent 10", lowered);
        // The limit is the budget each peer reported in its own starting event, plus 64 MiB: a
        // budget of 400 MiB allows a growth of 464.
        const bool within = lowered.sender.growth() <= lowered.sender.budget + 64 * kMiB
            && lowered.receiver.growth() <= lowered.receiver.budget + 64 * kMiB;
        std::printf("goal lowered budget: sender +%s MiB (budget %s), receiver +%s MiB (budget "
                    "%s), each within budget "
                    "+ 64 MiB: %s\n",
            qPrintable(mib(lowered.sender.growth())), qPrintable(mib(lowered.sender.budget)),
            qPrintable(mib(lowered.receiver.growth())), qPrintable(mib(lowered.receiver.budget)),
            verdict(within));
        all_goals = all_goals && within;
    }

    std::printf("goals %s (set for the 8-core machine; load average at the end %s)\n",
        verdict(all_goals), qPrintable(load_average()));
    // These lines cover the main runs; the comparison and lowered-budget runs are not mixed into
    // them.
    tab_line("send_throughput", "MiB/s", send_rates);
    tab_line("curl_upload_throughput", "MiB/s", up_rates);
    tab_line("receive_throughput", "MiB/s", receive_rates);
    tab_line("curl_download_throughput", "MiB/s", down_rates);
    tab_line("send_ratio", "ratio", send_ratios);
    tab_line("receive_ratio", "ratio", receive_ratios);
    // A failed run outranks a missed goal, so status 3 means that everything ran and a figure fell
    // short.
    if (failed)
        return 1;
    return all_goals ? 0 : 3;
}
