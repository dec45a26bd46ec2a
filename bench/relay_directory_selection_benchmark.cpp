// The send selection's folder walk beside `find -P <root> -type f` over the same tree in the
// same run: 5,000 one-KiB files in 100 folders four levels deep, page cache warm for both.
// Usage: relay_directory_selection_benchmark [folder, default a new temporary one]
// Prints the best of three runs of each, their ratio, and the 3 s budget of the walk.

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

// 100 leaf folders at depth four (a/b/c/d), 50 files of 1 KiB in each.
bool build_tree(const QString &root)
{
    const QByteArray kib(1024, 'k');
    for (int folder = 0; folder < 100; ++folder) {
        const QString path = QStringLiteral("%1/t/a%2/b%3/c%4")
                                 .arg(root)
                                 .arg(folder / 25)
                                 .arg(folder / 5)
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
    const double ours = best_seconds([&] {
        const auto result = vorlen::native::relay_scan_directory_selection({ root }, {});
        files = static_cast<int>(result.files.size());
        return result.ok;
    });
    const double find = best_seconds([&] {
        QProcess process;
        process.start(QStringLiteral("find"),
            { QStringLiteral("-P"), root, QStringLiteral("-type"), QStringLiteral("f") });
        return process.waitForFinished(-1) && process.exitCode() == 0
            && process.readAllStandardOutput().count('\n') == 5000;
    });
    if (ours < 0 || find < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("walk of %d files in 100 folders four levels deep: ours %.3f s, find -P %.3f s, "
                "ratio %.1f (budget 3 s)\n",
        files, ours, find, ours / find);
    return ours <= 3.0 ? 0 : 2;
}
