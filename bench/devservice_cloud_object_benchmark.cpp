// The devservice's cloud object store as its own process, moving random bytes through
// /__dev/blob/ with curl (one stream, and eight streams of an eighth each), beside the plain
// tools on the same bytes in the same run: cp into the store's folder, socat (1 MiB blocks)
// from the file over 127.0.0.1 to a file (the PUT figure) and from the stored object to
// /dev/null (the GET figure). Each size runs against a fresh service, so its memory peak is
// its own.
// Usage: devservice_cloud_object_benchmark [--sizes-mib 1024,4096] [--dir DIR]
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

#include "bench_process_memory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

using vf::bench::verdict;
using vf::bench::status_bytes;

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1048576.0;
// The parallel PUT splits the source into this many files and runs this many curl processes, and
// the printed label uses it too. run_size divides by it, so it must stay above zero.
constexpr int kStreams = 8;

// A PUT has to pass two tests, this share of socat's rate and the floor below. With socat at 1000
// MiB/s the share asks for 700; with socat at 500 it asks for 350, and the 450 floor decides.
constexpr double kPutShareOfSocat = 0.7;
constexpr double kPutFloorMiBs = 450;
// The eight-stream PUT is held to this absolute floor alone; its ratio to socat is printed for
// information.
constexpr double kParallelPutFloorMiBs = 1000;
constexpr double kGetShareOfSocat = 0.6;
constexpr double kGetFloorMiBs = 900;
// Growth is the service's peak resident memory after all transfers minus what it held once ready,
// before the first byte moved.
constexpr double kRssGrowthMiB = 64;
// Compares the growth of the last size with that of the first. A service that kept whole objects
// in memory would show a difference near the difference in sizes.
constexpr double kRssFlatMiB = 8;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills the file in 4 MiB pieces of fresh random words, so the content does not repeat from piece
// to piece. Zero bytes gives an empty file and true. The final flush hands the data to the system,
// not to the disk; settle_disk does that later.
bool write_random(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray piece(4 << 20, Qt::Uninitialized);
    // A fixed seed gives the same byte sequence in each run, so sizes and runs are compared on
    // equal data.
    QRandomGenerator generator(0x5eed);
    for (qint64 left = bytes; left > 0;) {
        generator.fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
        // Trims the last piece: 10 MiB is written as 4, 4 and 2.
        const qint64 n = std::min<qint64>(left, piece.size());
        if (file.write(piece.constData(), n) != n)
            return false;
        left -= n;
    }
    return file.flush();
}

// Runs the commands at once and waits for all; the seconds they took together, or -1.
double run_all(const std::vector<std::pair<QString, QStringList>> &commands)
{
    // QProcess can be neither copied nor moved, so the vector holds pointers and can grow while
    // processes are running.
    std::vector<std::unique_ptr<QProcess>> processes;
    // The clock starts before the first launch, so the figure includes starting the programs as
    // well as their transfers.
    const auto start = Clock::now();
    for (const auto &[program, arguments] : commands) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        // Returning here destroys the processes started so far, and QProcess kills a child that is
        // still running when it is destroyed.
        if (!process->waitForStarted(10000))
            return -1;
        processes.push_back(std::move(process));
    }
    bool ok = true;
    for (auto &process : processes) {
        // ok stands last in the chain so that every process is still waited for and its output
        // read after an earlier one has failed.
        ok = process->waitForFinished(-1) && process->exitStatus() == QProcess::NormalExit
            && process->exitCode() == 0 && ok;
        // The body goes to /dev/null, so curl's stdout holds just the status that -w prints. A
        // command that prints nothing is judged by its exit alone.
        const QByteArray out = process->readAllStandardOutput().trimmed();
        // curl prints the status it got; anything but 200 is a failed run.
        if (!out.isEmpty() && out != "200")
            ok = false;
    }
    return ok ? seconds_since(start) : -1;
}

// Dirty pages written out first, so a figure does not pay for the writes before it.
void settle_disk()
{
    QProcess::execute(QStringLiteral("sync"), {});
}

// Port 0 lets the system choose. The listening server closes when the function returns, which
// leaves the port for socat to bind.
quint16 free_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// socat from the file over loopback into `sink`; the seconds until the receiver is done.
double socat_copy(const QString &source, const QString &sink)
{
    const quint16 port = free_port();
    QProcess receiver;
    // With -u data flows one way, from the first address to the second, here from the socket to
    // the sink. A regular file is created, or truncated if it exists, while the device is just
    // opened.
    receiver.start(QStringLiteral("socat"),
        { QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("1048576"), QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
            sink == QLatin1String("/dev/null") ? QStringLiteral("OPEN:/dev/null")
                                               : QStringLiteral("CREATE:%1").arg(sink) });
    if (!receiver.waitForStarted(10000))
        return -1;
    // The receiver's launch is left out of the time; the sender's launch and its connect retries,
    // up to 200 at 5 ms intervals, are in it.
    const auto start = Clock::now();
    QProcess sender;
    // The listener has no readiness signal, so the sender retries its connect for a moment.
    sender.start(QStringLiteral("socat"),
        { QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("1048576"), QStringLiteral("OPEN:%1").arg(source),
            QStringLiteral("TCP:127.0.0.1:%1,retry=200,interval=0.005").arg(port) });
    // The receiver ends when the sender closes the connection, so waiting for both puts the last
    // write into the sink inside the time.
    if (!sender.waitForFinished(-1) || !receiver.waitForFinished(-1) || sender.exitCode() != 0
        || receiver.exitCode() != 0)
        return -1;
    return seconds_since(start);
}

// Rates are in MiB/s, not seconds. put8 is the whole size over the time until the last of the
// eight streams ended.
struct Figures
{
    double put = 0, put8 = 0, get = 0, cp = 0, socat_file = 0, socat_null = 0;
    double rss_growth_mib = 0;
};

// Makes the inputs, starts a service on an empty store, times curl against it, stops it, then
// times the plain tools. The steps share the folder and depend on this order. An early nullopt
// leaves files behind, which go when main's temporary folder is removed.
std::optional<Figures> run_size(const QString &folder, qint64 bytes, const QString &devservice)
{
    const QString source = folder + QStringLiteral("/source.bin");
    if (!write_random(source, bytes))
        return std::nullopt;
    std::vector<QString> parts;
    // Integer division; the last part takes the remainder. 1003 bytes would give seven parts of
    // 125 and a last one of 1003 - 875 = 128. Sizes in whole MiB divide evenly, so 1024 MiB gives
    // 128 MiB each.
    const qint64 part_bytes = bytes / kStreams;
    {
        QFile whole(source);
        if (!whole.open(QIODevice::ReadOnly))
            return std::nullopt;
        for (int i = 0; i < kStreams; ++i) {
            parts.push_back(folder + QStringLiteral("/part%1.bin").arg(i));
            QFile part(parts.back());
            if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return std::nullopt;
            for (qint64 left = i + 1 == kStreams ? bytes - part_bytes * i : part_bytes; left > 0;) {
                // The source's read position carries over from part to part, so the parts laid end
                // to end are the source.
                const QByteArray piece = whole.read(std::min<qint64>(left, 4 << 20));
                part.write(piece);
                left -= piece.size();
            }
        }
    }
    const QString store = folder + QStringLiteral("/store");
    QDir().mkpath(store);
    QProcess service;
    service.start(devservice, { QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--cloud-objects"), store });
    QByteArray output;
    // Output is gathered across reads because a line can arrive in pieces. The 10 s limit applies
    // to each wait for new output, not to the whole start. If it runs out, the search for the
    // address below decides.
    while (!output.contains("ready\n") && service.waitForReadyRead(10000))
        output += service.readAllStandardOutput();
    QUrl objects;
    // The service prints its address on a line starting with "objects ", eight characters, hence
    // mid(8). Without such a line the URL stays invalid and the run fails.
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("objects "))
            objects = QUrl(QString::fromLatin1(line.mid(8)));
    }
    if (!objects.isValid())
        return std::nullopt;
    const qint64 idle = status_bytes(service.processId(), "VmRSS:");
    // Swaps just the path, keeping the scheme, host and port the service reported. The name given
    // here is also the file name under the store's blobs folder, which later steps open directly.
    const auto blob = [&objects](const QString &name) {
        QUrl url = objects;
        url.setPath(QStringLiteral("/__dev/blob/") + name);
        return url.toString();
    };
    const QStringList curl = { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
        QStringLiteral("-w"), QStringLiteral("%{http_code}") };
    Figures f;
    const double mib = double(bytes) / kMiB;
    settle_disk();
    const double put = run_all({ { QStringLiteral("curl"), curl + QStringList { QStringLiteral("-T"), source, blob("one") } } });
    std::vector<std::pair<QString, QStringList>> eight;
    for (int i = 0; i < kStreams; ++i)
        eight.push_back({ QStringLiteral("curl"), curl + QStringList { QStringLiteral("-T"), parts.at(i), blob(QStringLiteral("p%1").arg(i)) } });
    settle_disk();
    const double put8 = run_all(eight);
    // The eight parts go before the GETs, and the object is read once untimed, so our GET and
    // socat's both read it from the page cache rather than whoever comes second.
    for (int i = 0; i < kStreams; ++i) {
        QFile::remove(parts.at(i));
        QFile::remove(store + QStringLiteral("/blobs/p%1").arg(i));
    }
    {
        QFile warm(store + QStringLiteral("/blobs/one"));
        if (warm.open(QIODevice::ReadOnly)) {
            while (!warm.read(4 << 20).isEmpty()) { }
        }
    }
    settle_disk();
    const double get = run_all({ { QStringLiteral("curl"), curl + QStringList { blob("one") } } });
    // VmHWM is a high-water mark that does not fall, so one reading after the GET covers all three
    // transfers. It has to be taken before the service is stopped, while the process still has a
    // status to read.
    const qint64 peak = status_bytes(service.processId(), "VmHWM:");
    service.terminate();
    service.waitForFinished(10000);
    // The GET figure reads the object the store holds, as our GET did.
    const double socat_null = socat_copy(store + QStringLiteral("/blobs/one"), QStringLiteral("/dev/null"));
    settle_disk();
    const auto start = Clock::now();
    // QFile::copy refuses to overwrite, so this relies on the store having been removed after the
    // size before. The rate is printed without a goal, but a failed copy fails the run.
    const bool copied = QFile::copy(source, store + QStringLiteral("/cp.bin"));
    const double cp = seconds_since(start);
    settle_disk();
    const double socat_file = socat_copy(source, store + QStringLiteral("/socat.bin"));
    // By now the folder holds four files of the full size: the source, blobs/one, cp.bin and
    // socat.bin, 16 GiB for a 4096 MiB run. They are cleared before the figures are judged, so the
    // next size starts with the space back.
    QDir(store).removeRecursively();
    for (const QString &part : parts)
        QFile::remove(part);
    QFile::remove(source);
    // The timing helpers report failure as -1, so one test here covers them and keeps zero and
    // negative times out of the divisions for the goals' rates.
    if (put <= 0 || put8 <= 0 || get <= 0 || !copied || socat_file <= 0 || socat_null <= 0 || idle < 0 || peak < 0)
        return std::nullopt;
    f.put = mib / put;
    f.put8 = mib / put8;
    f.get = mib / get;
    f.cp = mib / cp;
    f.socat_file = mib / socat_file;
    f.socat_null = mib / socat_null;
    f.rss_growth_mib = double(peak - idle) / kMiB;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The devservice's cloud object store beside curl, cp and socat."));
    parser.addHelpOption();
    const QCommandLineOption sizes_option(QStringLiteral("sizes-mib"), QStringLiteral("Sizes to move, in MiB."),
        QStringLiteral("list"), QStringLiteral("1024,4096"));
    const QCommandLineOption dir_option(QStringLiteral("dir"), QStringLiteral("Folder for the files (default: a temporary one)."),
        QStringLiteral("dir"));
    parser.addOption(sizes_option);
    parser.addOption(dir_option);
    parser.process(app);
    std::vector<qint64> sizes;
    for (const QString &text : parser.value(sizes_option).split(QLatin1Char(','))) {
        bool ok = false;
        const qint64 mib = text.toLongLong(&ok);
        // The lower bound gives each of the eight streams at least 1 MiB. An empty entry, as in
        // "1024,,4096", does not parse and is refused too.
        if (!ok || mib < 8 || mib > 65536) {
            std::fprintf(stderr, "bad --sizes-mib\n");
            return 2;
        }
        sizes.push_back(mib);
    }
    // The X's are replaced to give a unique folder inside --dir. The folder decides which file
    // system the store, cp and socat all use, and it is deleted when main returns, on failures as
    // well.
    QTemporaryDir temporary(parser.isSet(dir_option) ? parser.value(dir_option) + QStringLiteral("/objects-XXXXXX") : QString());
    if (!temporary.isValid()) {
        std::fprintf(stderr, "no folder for the files\n");
        return 2;
    }
    bool all = true;
    std::vector<double> peaks;
    for (const qint64 mib : sizes) {
        const auto f = run_size(temporary.path(), mib * 1048576, QStringLiteral(VF_DEVSERVICE));
        if (!f) {
            std::fprintf(stderr, "the %lld MiB run failed\n", static_cast<long long>(mib));
            return 1;
        }
        std::printf("%lld MiB (cp into the store's folder: %.0f MiB/s)\n", static_cast<long long>(mib), f->cp);
        const bool put_met = f->put >= kPutShareOfSocat * f->socat_file && f->put >= kPutFloorMiBs;
        std::printf("  PUT, one stream: ours %.0f MiB/s, socat file to file %.0f MiB/s, ratio %.2f "
                    "(goal >= %.1f and >= %.0f MiB/s): %s\n",
            f->put, f->socat_file, f->put / f->socat_file, kPutShareOfSocat, kPutFloorMiBs, verdict(put_met));
        const bool put8_met = f->put8 >= kParallelPutFloorMiBs;
        std::printf("  PUT, %d streams: ours %.0f MiB/s, socat file to file %.0f MiB/s, ratio %.2f "
                    "(goal >= %.0f MiB/s): %s\n",
            kStreams, f->put8, f->socat_file, f->put8 / f->socat_file, kParallelPutFloorMiBs, verdict(put8_met));
        const bool get_met = f->get >= kGetShareOfSocat * f->socat_null && f->get >= kGetFloorMiBs;
        std::printf("  GET, one stream: ours %.0f MiB/s, socat file to /dev/null %.0f MiB/s, ratio %.2f "
                    "(goal >= %.1f and >= %.0f MiB/s): %s\n",
            f->get, f->socat_null, f->get / f->socat_null, kGetShareOfSocat, kGetFloorMiBs, verdict(get_met));
        const bool rss_met = f->rss_growth_mib <= kRssGrowthMiB;
        std::printf("  devservice RSS growth over idle: %.1f MiB (goal <= %.0f MiB): %s\n", f->rss_growth_mib,
            kRssGrowthMiB, verdict(rss_met));
        all = all && put_met && put8_met && get_met && rss_met;
        peaks.push_back(f->rss_growth_mib);
    }
    // The check needs two sizes and compares the first and last as given; sizes between them are
    // not compared. Growth of 20 MiB and then 26 gives 6, within the goal, and a negative
    // difference passes.
    if (peaks.size() >= 2) {
        const double difference = peaks.back() - peaks.front();
        const bool flat = difference <= kRssFlatMiB;
        std::printf("  peak of the %lld MiB run minus the %lld MiB run's: %.1f MiB (goal <= %.0f MiB): %s\n",
            static_cast<long long>(sizes.back()), static_cast<long long>(sizes.front()), difference, kRssFlatMiB,
            verdict(flat));
        all = all && flat;
    }
    return all ? 0 : 3;
}
