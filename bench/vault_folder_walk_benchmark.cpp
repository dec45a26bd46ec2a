// The folder upload walk of the window: a tree of 10,000 one-KiB files in 500 folders below the
// chosen one, four levels deep with it, walked warm through the tests' friend access beside
// `find -P` over the same tree in the same run, and the encoding of the request it would send.
// Then the memory a walked preview keeps at 10,000 and 40,000 files.
// Usage: vault_folder_walk_benchmark [rounds, default 9]

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "bench_process_memory.h"
#include "support/in_memory_secure_store.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since start as a fraction. The steady clock never jumps backwards, so a change of
// the system time can't skew a sample.
double ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times each call of body on its own and returns the middle sample, so one slow round doesn't move
// the result. With 9 rounds that is index 4, the fifth smallest; with an even count it is the
// upper of the two middle ones (4 rounds give index 2). rounds must be at least 1, which main
// ensures by clamping.
double median_of(int rounds, const std::function<void()> &body)
{
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        body();
        samples.push_back(ms(start));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// 5 folders, 9 below each, 10 below each of those (500 in all, four levels with the root),
// the files spread evenly over them.
QString make_tree(const QString &base, int files)
{
    const QString root = base + QStringLiteral("/Tree");
    QStringList folders;
    // Each level is listed as well as the deepest one: 5 + 5*9 + 5*9*10 = 500 folders, so files
    // also land in folders that have subfolders.
    for (int a = 0; a < 5; ++a) {
        const QString pa = QStringLiteral("%1/a%2").arg(root).arg(a);
        folders.append(pa);
        for (int b = 0; b < 9; ++b) {
            const QString pb = QStringLiteral("%1/b%2").arg(pa).arg(b);
            folders.append(pb);
            for (int c = 0; c < 10; ++c)
                folders.append(QStringLiteral("%1/c%2").arg(pb).arg(c));
        }
    }
    for (const QString &folder : folders)
        QDir().mkpath(folder);
    const QByteArray kib(1024, 'k');
    for (int i = 0; i < files; ++i) {
        // The remainder deals files out in turn: file 500 goes back to the first folder, and
        // 10,000 files make 20 per folder. The running number in the name keeps names unique.
        QFile file(QStringLiteral("%1/f%2.bin").arg(folders.at(i % folders.size())).arg(i));
        if (file.open(QIODevice::WriteOnly))
            file.write(kib);
    }
    return root;
}

// A minimal unlocked vault whose ids must agree: the selected workspace is w1, its vault v1 is the
// one the browser shows, and the current folder is the single root in the tree.
QJsonObject vault_section()
{
    return { { QStringLiteral("workspaces"),
                 QJsonArray {
                     QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("w1") },
                         { QStringLiteral("vault_id"), QStringLiteral("v1") },
                         { QStringLiteral("name"), QStringLiteral("Vault") } } } },
        { QStringLiteral("selected_workspace_id"), QStringLiteral("w1") },
        { QStringLiteral("unlocked"), true }, { QStringLiteral("key_material_unlocked"), true },
        { QStringLiteral("browser_loaded"), true },
        { QStringLiteral("browser"),
            QJsonObject { { QStringLiteral("vault_id"), QStringLiteral("v1") },
                { QStringLiteral("current_object_id"), QStringLiteral("root") },
                { QStringLiteral("folder_tree"),
                    QJsonArray {
                        QJsonObject { { QStringLiteral("object_id"), QStringLiteral("root") } } } },
                { QStringLiteral("entries"), QJsonArray {} } } } };
}

// The controller is given the address of the caller's store, so main declares the store first and
// it is destroyed last.
std::unique_ptr<DesktopAppController> make_controller(vorlen::test::InMemorySecureStore &store)
{
    auto controller = std::make_unique<DesktopAppController>(nullptr, &store, QUrl(), false,
        nullptr, nullptr, vorlen::desktop::DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_signed_in(true);
    access.vault_snapshot(vault_section());
    return controller;
}

// Runs this same program again with --rss, so the reading comes from a fresh process, free of
// memory left by the timed walks or an earlier size. The child prints bytes: 25165824 becomes
// 24.0. A child that doesn't finish within five minutes gives -1, which the goals below reject.
double growth_mib(int files)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--rss"), QString::number(files) });
    if (!child.waitForFinished(300000))
        return -1;
    return child.readAllStandardOutput().trimmed().toDouble() / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which picks its platform plugin as it is built;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    vorlen::test::InMemorySecureStore store;
    QTemporaryDir dir;
    if (argc > 2 && qstrcmp(argv[1], "--rss") == 0) {
        const QString root = make_tree(dir.path(), std::atoi(argv[2]));
        auto controller = make_controller(store);
        DesktopAppControllerTestAccess access(*controller);
        // Read after the tree and the controller exist, so the difference covers just the scan and
        // what it leaves in memory.
        const qint64 idle = vf::bench::status_bytes("VmRSS:");
        if (!access.scan_folder(QUrl::fromLocalFile(root)))
            return 1;
        // The bare number is the whole output, because the parent parses all of it as one value.
        std::printf("%lld\n", static_cast<long long>(vf::bench::status_bytes("VmRSS:") - idle));
        return 0;
    }
    // Text that isn't a number reads as 0 and is raised to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const QString root = make_tree(dir.path(), 10000);
    auto controller = make_controller(store);
    DesktopAppControllerTestAccess access(*controller);
    bool ok = access.scan_folder(QUrl::fromLocalFile(root)); // warms the cache
    // The scan stands left of && so that it still runs after an earlier failure; the other way
    // round, later rounds would time nothing.
    const double walk
        = median_of(rounds, [&] { ok = access.scan_folder(QUrl::fromLocalFile(root)) && ok; });
    // This time includes starting the find process, and its listing is discarded.
    const double find = median_of(rounds, [&] {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral("find"), { QStringLiteral("-P"), root });
        process.waitForFinished(60000);
    });
    qsizetype bytes = 0;
    // Covers building the parameters and encoding them as compact JSON.
    const double params = median_of(rounds, [&] {
        bytes = QJsonDocument(access.folder_params()).toJson(QJsonDocument::Compact).size();
    });
    const double ratio = find > 0 ? walk / find : 0;
    std::printf("walk of %d files in %d folders: %.1f ms (find -P %.1f ms, ratio %.2f)%s\n",
        controller->vaultFolderUploadPreviewFileCount(),
        controller->vaultFolderUploadPreviewDirectoryCount(), walk, find, ratio,
        ok ? "" : " (the walk failed)");
    // A failed walk can't meet a goal, however quick it was.
    std::printf("  goal walk <= 3x find: %s\n", vf::bench::verdict(ok && ratio <= 3.0));
    std::printf("  goal walk <= 400 ms: %s\n", vf::bench::verdict(ok && walk <= 400.0));
    std::printf("params of %lld bytes encoded: %.1f ms; goal <= 100 ms: %s\n",
        static_cast<long long>(bytes), params, vf::bench::verdict(params <= 100.0));
    const double small = growth_mib(10000);
    const double large = growth_mib(40000);
    std::printf("RSS growth over idle: %.1f MiB at 10,000 files; goal <= 24 MiB: %s\n", small,
        vf::bench::verdict(small >= 0 && small <= 24.0));
    // Four times the files may take 4.5 times the memory: 16 MiB at 10,000 files allows 72 MiB
    // here.
    std::printf("RSS growth over idle: %.1f MiB at 40,000 files; goal <= 4.5x: %s\n", large,
        vf::bench::verdict(small > 0 && large >= 0 && large <= 4.5 * small));
    // Missed goals show only in the printed verdicts, not in the exit status.
    return 0;
}
