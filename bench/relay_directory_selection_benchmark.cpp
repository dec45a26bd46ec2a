// The send selection's folder walk beside `find -P <root> -type f` over the same tree in the
// same run: 50,000 one-KiB files in 1,000 folders four levels deep, page cache warm for both.
// Usage: relay_directory_selection_benchmark [folder, default a new temporary one]
// Prints the best of three runs of each, their ratio, the load average, and whether the goal
// (at most 10 times find's time and under 1 s) is met; exits 2 when it is not.

#include "native_relay/send/relay_directory_selection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

double best_seconds(const std::function<bool()> &run)
{
    double best = -1;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        if (!run())
            return -1;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

constexpr int kFolders = 1000;
constexpr int kFiles = kFolders * 50;
constexpr double kMaxRatio = 10.0;
constexpr double kMaxSeconds = 1.0;

// 1,000 leaf folders at depth four (a/b/c/d), 50 files of 1 KiB in each.
bool build_tree(const QString &root)
{
    const QByteArray kib(1024, 'k');
    for (int folder = 0; folder < kFolders; ++folder) {
        const QString path = QStringLiteral("%1/t/a%2/b%3/c%4")
                                 .arg(root)
                                 .arg(folder / 250)
                                 .arg(folder / 25)
                                 .arg(folder);
        if (!QDir().mkpath(path))
            return false;
        for (int i = 0; i < 50; ++i) {
            QFile file(QStringLiteral("%1/f%2.bin").arg(path).arg(i));
            if (!file.open(QIODevice::WriteOnly) || file.write(kib) != kib.size())
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/walk-XXXXXX")
                                   : QString());
    if (!scratch.isValid() || !build_tree(QDir(scratch.path()).canonicalPath())) {
        std::fprintf(stderr, "could not build the tree\n");
        return 1;
    }
    const QString root = QDir(scratch.path()).canonicalPath() + QStringLiteral("/t");
    int files = 0;
    // A transfer's own limits stop far below this tree; lifted, the whole walk is timed (the
    // closing manifest check then refuses the oversized result, which is expected here).
    vorlen::native::RelaySelectionLimits unlimited;
    unlimited.max_file_streams = std::numeric_limits<int>::max();
    unlimited.max_metadata_bytes = std::numeric_limits<qint64>::max();
    const double ours = best_seconds([&] {
        const auto result = vorlen::native::relay_scan_directory_selection({ root }, {}, {}, unlimited);
        files = static_cast<int>(result.files.size());
        return files == kFiles && result.omissions.isEmpty();
    });
    const double find = best_seconds([&] {
        QProcess process;
        process.start(QStringLiteral("find"),
            { QStringLiteral("-P"), root, QStringLiteral("-type"), QStringLiteral("f") });
        return process.waitForFinished(-1) && process.exitCode() == 0
            && process.readAllStandardOutput().count('\n') == kFiles;
    });
    if (ours < 0 || find < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadavg.open(QIODevice::ReadOnly) ? loadavg.readAll().trimmed() : "unknown";
    const double ratio = ours / find;
    const bool met = ratio <= kMaxRatio && ours < kMaxSeconds;
    std::printf("walk of %d files in %d folders four levels deep: ours %.3f s, find -P %.3f s, "
                "ratio %.1f; goal ratio <= %.0f and under %.0f s: %s (load average %s)\n",
        files, kFolders, ours, find, ratio, kMaxRatio, kMaxSeconds, met ? "met" : "NOT met",
        load.constData());
    return met ? 0 : 2;
}
