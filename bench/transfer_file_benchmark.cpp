// Source hashing throughput beside coreutils' sha256sum on the same file in the same run.
// Usage: transfer_file_benchmark [folder, default .] [MiB, default 1024]
// Each row runs ours and the command three times, interleaved, keeps the best of each and
// prints both rates and their ratio. The page cache is warm for both.

#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/transfer_source_hash.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long mib = 1024 * 1024;

const char *file_system_name(const QString &folder)
{
    struct statfs status {};
    if (::statfs(QFile::encodeName(folder).constData(), &status) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53UL: return "ext4";
    case 0x01021994UL: return "tmpfs";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    case 0x794C7630UL: return "overlayfs";
    default: return "other";
    }
}

double seconds_of(const std::function<bool()> &run)
{
    const auto start = Clock::now();
    if (!run())
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString folder = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."))
                               .absolutePath();
    const long long size_mib = argc > 2 ? std::max(1LL, std::atoll(argv[2])) : 1024;
    const long long bytes = size_mib * mib;
    const char *fs = file_system_name(folder);
    std::printf("folder %s, file system %s, %lld MiB\n", folder.toLocal8Bit().constData(), fs,
        size_mib);
    if (QByteArray(fs) == "tmpfs")
        std::printf("warning: tmpfs keeps everything in memory; its figures mean nothing for "
                    "durability\n");

    const QString path = folder + QStringLiteral("/vorlenfile-bench-source.bin");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot create %s\n", path.toLocal8Bit().constData());
            return 1;
        }
        QByteArray block(static_cast<qsizetype>(8 * mib), Qt::Uninitialized);
        for (long long written = 0; written < bytes; written += block.size()) {
            QRandomGenerator::global()->fillRange(
                reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            const qsizetype piece = static_cast<qsizetype>(std::min<long long>(block.size(), bytes - written));
            if (file.write(block.constData(), piece) != piece) {
                std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
                QFile::remove(path);
                return 1;
            }
        }
    }

    vorlen::desktop::DesktopUploadSourceGuard guard;
    QString error;
    if (!guard.open(path, &error, true)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        QFile::remove(path);
        return 1;
    }
    vorlen::native::TransferSourceHashRequest request;
    request.path = path;
    request.identity = guard.snapshot.identity;
    guard.close();
    request.resources = std::make_shared<vorlen::native::TransferResources>();
    request.stop = std::make_shared<vorlen::native::TransferStageStop>();
    request.read_size = 4 * mib;

    QByteArray ours_digest;
    QByteArray their_digest;
    const auto ours = [&] {
        const auto result = vorlen::native::transfer_source_sha256(request);
        ours_digest = result.sha256.toHex();
        return result.ok;
    };
    const auto theirs = [&] {
        QProcess process;
        process.start(QStringLiteral("sha256sum"), {path});
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            return false;
        their_digest = process.readAllStandardOutput().left(64);
        return true;
    };
    theirs(); // warms the page cache for both

    double best_ours = 0;
    double best_theirs = 0;
    for (int round = 0; round < 3; ++round) {
        const double a = seconds_of(ours);
        const double b = seconds_of(theirs);
        if (a <= 0 || b <= 0) {
            std::fprintf(stderr, "a run failed\n");
            QFile::remove(path);
            return 1;
        }
        best_ours = std::max(best_ours, double(size_mib) / a);
        best_theirs = std::max(best_theirs, double(size_mib) / b);
    }
    QFile::remove(path);
    std::printf("%-44s %12s %12s %7s\n", "row", "ours MiB/s", "cmd MiB/s", "ratio");
    std::printf("%-44s %12.1f %12.1f %7.2f%s\n", "source hashing vs sha256sum (warm cache)",
        best_ours, best_theirs, best_ours / best_theirs,
        ours_digest == their_digest ? "" : "  DIGESTS DIFFER");
    return ours_digest == their_digest ? 0 : 1;
}
