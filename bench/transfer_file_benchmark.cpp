// Source hashing and durable writes beside coreutils' sha256sum and dd on the same file system
// in the same run. Usage: transfer_file_benchmark [folder, default .] [MiB, default 1024]
// Each row runs ours and the command three times, interleaved, keeps the best of each and
// prints both rates and their ratio. The page cache is warm for both when hashing; written
// bytes are random for ours (prepared before timing) and zeros for dd.

#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/files/transfer_file_io.h"
#include "native_relay/files/transfer_source_hash.h"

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
// The type is long long so that sizes built from it stay in 64 bits: 4096 * mib is 4294967296,
// which no longer fits a 32-bit int.
constexpr long long mib = 1024 * 1024;

// The label only goes into the printed heading and the tmpfs warning. Each return is a string
// literal, so the pointer stays valid for the whole run.
const char *file_system_name(const QString &folder)
{
    struct statfs status {};
    if (::statfs(QFile::encodeName(folder).constData(), &status) != 0)
        return "unknown";
    // f_type is a signed type on common Linux targets. The cast makes it compare equal to the
    // unsigned labels even where the top bit of a 32-bit value is set.
    switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53UL: return "ext4";
    case 0x01021994UL: return "tmpfs";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    case 0x794C7630UL: return "overlayfs";
    default: return "other";
    }
}

// Returns wall time in seconds, or -1 when the run reports failure; measure() turns that into its
// own false.
double seconds_of(const std::function<bool()> &run)
{
    const auto start = Clock::now();
    if (!run())
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Row
{
    const char *name;
    // Both rates are in MiB/s and start at 0, so the first round's result replaces them in
    // std::max.
    double ours = 0;
    double theirs = 0;
};

// Three interleaved rounds; the best rate of each side. False when a run failed.
bool measure(Row &row, double mib_moved, const std::function<bool()> &ours,
    const std::function<bool()> &theirs, const std::function<void()> &between = {})
{
    // A later round can only raise a rate. With 1024 MiB moved in 2.0 s, 1.6 s and 1.8 s, the row
    // keeps 640 MiB/s from the second round.
    for (int round = 0; round < 3; ++round) {
        const double a = seconds_of(ours);
        // Runs outside both timed spans, after our side and again after the command. The write
        // rows delete the target here, so neither side overwrites blocks the other has just laid
        // down.
        if (between)
            between();
        const double b = seconds_of(theirs);
        if (between)
            between();
        // Checked after the cleanup, so a failed round leaves no target behind. Zero is refused as
        // well because the next lines divide by these times.
        if (a <= 0 || b <= 0)
            return false;
        row.ours = std::max(row.ours, mib_moved / a);
        row.theirs = std::max(row.theirs, mib_moved / b);
    }
    return true;
}

// Writes count blocks of 8 MiB, the same unit our writers use. The flag decides how dd flushes:
// once at the end, or with each block.
bool run_dd(const QString &path, long long count, const QString &flag)
{
    QProcess process;
    process.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/zero"),
        QStringLiteral("of=") + path, QStringLiteral("bs=8M"),
        QStringLiteral("count=%1").arg(count), flag, QStringLiteral("status=none")});
    // There is no time limit, since a large file on a slow disk can take long. A dd that could not
    // start, was killed or returned non-zero counts as failed.
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString folder = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."))
                               .absolutePath();
    // atoll gives 0 for text that is not a number, and the lower bound turns 0 and negative sizes
    // into 1 MiB.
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
        // The file lives in its own scope so that it is flushed and closed before the guard opens
        // the same path.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot create %s\n", path.toLocal8Bit().constData());
            return 1;
        }
        QByteArray block(static_cast<qsizetype>(8 * mib), Qt::Uninitialized);
        // The counter advances by a full block even when the last piece is shorter. For 12 MiB the
        // pieces are 8 and 4 MiB, and the loop ends with written at 16 MiB.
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
    // The identity is taken while the guard is still open, and the hash request then carries it
    // together with the path.
    request.identity = guard.snapshot.identity;
    guard.close();
    request.resources = std::make_shared<vorlen::native::TransferResources>();
    request.stop = std::make_shared<vorlen::native::TransferStageStop>();
    request.read_size = 4 * mib;

    QByteArray ours_digest;
    QByteArray their_digest;
    // Every round overwrites the digest, so the comparison at the end uses the last round of each
    // side.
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
        // sha256sum prints the digest first and the file name after it; 32 bytes in hex are the
        // leading 64 characters.
        their_digest = process.readAllStandardOutput().left(64);
        return true;
    };
    // The result is ignored here, because a sha256sum that cannot run fails again in the measured
    // rounds.
    theirs(); // warms the page cache for both

    Row hashing {"source hashing vs sha256sum (warm cache)"};
    const bool hashed = measure(hashing, double(size_mib), ours, theirs);
    // Removed before the result is looked at, so a failed hashing run does not leave the big
    // source file in the folder.
    QFile::remove(path);
    if (!hashed) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }

    // Durable writes: whole 8 MiB pieces of random bytes, paid for by one governor grant.
    const long long pieces = std::max(1LL, size_mib / 8);
    const double written_mib = double(pieces * 8);
    const QString target = folder + QStringLiteral("/vorlenfile-bench-write.bin");
    QObject holder;
    const auto owner = request.resources->register_owner(&holder, 4);
    // A missing owner and a refused reservation both end as a null grant, so one check covers the
    // two.
    const auto grant = owner ? request.resources->reserve_memory(owner, 9 * mib) : nullptr;
    if (!grant) {
        std::fprintf(stderr, "no transfer memory for the write rows\n");
        return 1;
    }
    vorlen::native::TransferFileBuffer whole;
    whole.reservation = grant;
    whole.bytes = QByteArray(static_cast<qsizetype>(8 * mib), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(
        reinterpret_cast<quint32 *>(whole.bytes.data()), whole.bytes.size() / 4);
    QList<vorlen::native::TransferFileBuffer> batch;
    // Cuts the 8 MiB buffer into eight parts of 1 MiB, so one gathered write moves as much as one
    // dd block. Each part holds the same grant.
    for (int i = 0; i < 8; ++i) {
        vorlen::native::TransferFileBuffer part;
        part.reservation = grant;
        part.bytes = whole.bytes.mid(i * mib, mib);
        batch.append(part);
    }
    const auto open_target = [&] {
        QString ignored;
        return vorlen::native::TransferFileIo::open(target,
            vorlen::native::TransferFileIo::OpenMode::CreateOrTruncate, &ignored);
    };
    // Counterpart of conv=fsync: the pieces go out unflushed and a single sync at the end is part
    // of the timed run.
    const auto one_flush = [&] {
        auto io = open_target();
        if (!io)
            return false;
        QString ignored;
        for (long long i = 0; i < pieces; ++i) {
            if (!io->write_uncommitted(i * 8 * mib, whole, &ignored))
                return false;
        }
        return io->sync(&ignored) && io->close(&ignored);
    };
    // Counterpart of oflag=dsync: each 8 MiB batch is written durably before the next, so there is
    // no closing sync.
    const auto flush_per_batch = [&] {
        auto io = open_target();
        if (!io)
            return false;
        QString ignored;
        for (long long i = 0; i < pieces; ++i) {
            if (!io->write_gather_durable(i * 8 * mib, batch, &ignored, nullptr))
                return false;
        }
        return io->close(&ignored);
    };
    const auto remove_target = [&] { QFile::remove(target); };
    Row single {"durable write, one flush vs dd conv=fsync"};
    Row batched {"durable write, flush per batch vs dd oflag=dsync"};
    // The second row is measured only when the first succeeded; either failure skips the table and
    // ends with status 1.
    const bool written = measure(single, written_mib, one_flush,
                             [&] { return run_dd(target, pieces, QStringLiteral("conv=fsync")); },
                             remove_target)
        && measure(batched, written_mib, flush_per_batch,
            [&] { return run_dd(target, pieces, QStringLiteral("oflag=dsync")); }, remove_target);
    remove_target();
    if (!written) {
        std::fprintf(stderr, "a write run failed\n");
        return 1;
    }

    std::printf("%-50s %12s %12s %7s\n", "row", "ours MiB/s", "cmd MiB/s", "ratio");
    for (const Row *row : {&hashing, &single, &batched})
        std::printf("%-50s %12.1f %12.1f %7.2f%s\n", row->name, row->ours, row->theirs,
            row->ours / row->theirs,
            row == &hashing && ours_digest != their_digest ? "  DIGESTS DIFFER" : "");
    return ours_digest == their_digest ? 0 : 1;
}
