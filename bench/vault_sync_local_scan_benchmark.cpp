// The device side of a sync pass over a folder in step, without the agent or the vault: the
// tracked rows' load and the fail-closed local scan of N files of 4 KiB in 100 folders (default
// 100,000), their rows saved as a pass in step leaves them, beside `find -printf '%s %T@ %i\n'`
// on the same warm tree, under the agent's allocator settings. Prints each phase's median and
// fastest over the rounds, the heap the pass holds after them (what the later phases carry) and
// what the loaded rows alone hold, a row.
// Usage: vault_sync_local_scan_benchmark [--files N] [--rounds R] [--dir D]
//        (D keeps the tree and its database between runs; made when missing.)

#include "core/relay_allocator_tuning.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;

// Both the tree builder and the count checks in main rely on this figure: files are dealt out over
// the folders in steps of it, and each folder adds a tracked row of its own.
constexpr int kFolders = 100;
constexpr qsizetype kFileBytes = 4096;
// Ties the pieces together: the saved root, its rows, the context of each round and the closing
// item query all use this id, so rows saved under another one would not be found by that query.
const QString kRootId = QStringLiteral("bench-root");

// Takes its own copy, since sorting would otherwise reorder the caller's samples. With an even
// count it returns the upper of the two middle values: 1, 2, 3, 4 gives index 2, so 3. No samples
// give 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double fastest(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// glibc counts blocks served from its arenas and large blocks mapped on their own in separate
// fields, so the two are added. Leaving out the mapped part would hide big allocations, such as
// the array of a large container.
std::size_t heap_in_use()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The tree and the rows a pass in step would have saved for it.
bool make_tree(const QString &tree, const QString &database, int count)
{
    SqliteDesktopStateStore store(database);
    QString error;
    if (!store.open(&error)) {
        std::fprintf(stderr, "state database: %s\n", qPrintable(error));
        return false;
    }
    DesktopVaultSyncRoot root;
    root.sync_root_id = kRootId;
    root.workspace_id = QStringLiteral("personal");
    root.vault_id = QStringLiteral("vault");
    root.local_path = tree;
    root.enabled = true;
    if (!store.save_vault_sync_root(root, &error)) {
        std::fprintf(stderr, "saving the root: %s\n", qPrintable(error));
        return false;
    }
    // One buffer serves every file, so all of them have the same size and content.
    QByteArray bytes(kFileBytes, 'x');
    std::vector<DesktopVaultSyncItem> rows;
    const QString root_object = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The second bound keeps folders from being made empty: for 40 files the loop stops after 40
    // folders.
    for (int f = 0; f < kFolders && f < count; ++f) {
        const QString name = QStringLiteral("folder-%1").arg(f, 3, 10, QLatin1Char('0'));
        const QString folder = tree + QLatin1Char('/') + name;
        if (!QDir().mkpath(folder))
            return false;
        const QString folder_object = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The folder's row goes in ahead of the rows of its files, which name its object id as
        // their parent. The parent of the folder itself is an id shared by all folders, for which
        // no row is saved.
        DesktopVaultSyncItem row;
        row.sync_root_id = kRootId;
        row.relative_path = name;
        row.local_relative_path = name;
        row.object_id = folder_object;
        row.parent_object_id = root_object;
        row.object_kind = QStringLiteral("folder");
        row.local_fingerprint = QStringLiteral("dir");
        row.local_native_identity = vault_sync_native_path_identity_string(*vault_sync_native_path_identity(folder));
        rows.push_back(row);
        // Deals the files out by remainder: folder 50 gets files 50, 150, 250 and so on, which
        // keeps folder sizes within one file of each other.
        for (int i = f; i < count; i += kFolders) {
            const QString relative = name + QStringLiteral("/file-%1.bin").arg(i);
            const QString path = tree + QLatin1Char('/') + relative;
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                return false;
            // QFile buffers writes, so the file is closed before stat; otherwise the size and time
            // read below could be those from before the bytes reached the file.
            file.close();
            struct stat status {};
            if (::stat(QFile::encodeName(path).constData(), &status) != 0)
                return false;
            // Whole milliseconds, with the rest cut off: 12 s and 345678901 ns become 12345. The
            // fingerprint and the row's own time field both take this value, so they agree.
            const std::int64_t modified = std::int64_t(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
            DesktopVaultSyncItem item;
            item.sync_root_id = kRootId;
            item.relative_path = relative;
            item.local_relative_path = relative;
            item.object_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            item.parent_object_id = folder_object;
            item.object_kind = QStringLiteral("file");
            item.local_fingerprint = local_fingerprint(status.st_size, modified);
            item.local_native_identity = vault_sync_native_path_identity_string(*vault_sync_native_path_identity(path));
            item.local_size = status.st_size;
            item.local_last_modified_ms = modified;
            rows.push_back(item);
        }
    }
    if (!store.save_vault_sync_items(rows, &error)) {
        std::fprintf(stderr, "saving rows: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// Times the whole life of the child process, its start included, and returns milliseconds. Output
// goes to the null device, so no pipe has to be drained here while find runs.
double run_find(const QString &tree)
{
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    // No shell is involved, so the arguments need no quoting. The format ends in a backslash and
    // an n, which find itself turns into a newline.
    find.start(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-printf"),
                                        QStringLiteral("%s %T@ %i\\n")});
    find.waitForFinished(-1);
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // The agent's allocator, as its threads share it.
    tune_allocator_for_relay_messages();
    // Created after the allocator is tuned, so Qt's own start-up allocations already fall under
    // those settings.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption files_option(QStringLiteral("files"), QStringLiteral("Files in the tree."), QStringLiteral("N"),
                                          QStringLiteral("100000"));
    const QCommandLineOption rounds_option(QStringLiteral("rounds"), QStringLiteral("Rounds."), QStringLiteral("R"),
                                           QStringLiteral("5"));
    const QCommandLineOption dir_option(QStringLiteral("dir"), QStringLiteral("Where the tree stays."), QStringLiteral("D"));
    parser.addHelpOption();
    parser.addOptions({files_option, rounds_option, dir_option});
    parser.process(app);
    const int files = parser.value(files_option).toInt();
    // Text that is not a number parses as 0 and so runs one round, which leaves the statistics at
    // least one sample.
    const int rounds = std::max(1, parser.value(rounds_option).toInt());
    // Made even when a directory is given, and deleted with its contents when main returns.
    QTemporaryDir scratch;
    const QString base = parser.isSet(dir_option) ? parser.value(dir_option) : scratch.path();
    // The file count is part of both names, so runs of different sizes can share one directory
    // without mixing their trees or rows.
    const QString tree = base + QStringLiteral("/tree-%1").arg(files);
    const QString database = base + QStringLiteral("/state-%1.sqlite").arg(files);
    // The database file alone decides whether to build. When it is missing, a leftover tree goes
    // first, because its old files would have no rows and could upset the counts checked after the
    // scan.
    if (!QFile::exists(database)) {
        QDir(tree).removeRecursively();
        if (!QDir().mkpath(tree) || !make_tree(tree, database, files)) {
            std::fprintf(stderr, "making the tree failed\n");
            return 1;
        }
    }
    (void)run_find(tree);

    std::vector<double> find_ms;
    std::vector<double> load_ms;
    std::vector<double> scan_ms;
    std::size_t held = 0;
    std::size_t rows_held = 0;
    const VaultSyncProgressCallback no_progress;
    // Each round builds a new context, store and pass, so nothing loaded by one pass is reused by
    // the next.
    for (int round = 0; round < rounds; ++round) {
        find_ms.push_back(run_find(tree));
        VaultSyncWorkerContext context;
        context.root.sync_root_id = kRootId;
        context.root.local_path = tree;
        context.state_database_path = database;
        context.local_path_policy_override = LocalPathPolicy{};
        ::malloc_trim(0);
        // Read before the pass and its store exist, so both later readings count whatever these
        // two allocate. The inner scope destroys them before the next round takes its own
        // baseline.
        const std::size_t before = heap_in_use();
        {
            VaultSyncPass pass(context, no_progress);
            pass.store = std::make_unique<SqliteDesktopStateStore>(database);
            QString error;
            if (!pass.store->open(&error)) {
                std::fprintf(stderr, "state database: %s\n", qPrintable(error));
                return 1;
            }
            // Started once the store is open, which keeps opening the database out of the load
            // time.
            QElapsedTimer clock;
            clock.start();
            // This call and the scan below return something that tests true when the pass has to
            // stop, so here a true result means failure. The load comes first, as it would in a
            // pass, and the scan works on the same pass object.
            if (vault_sync_load_tracked_state(pass)) {
                std::fprintf(stderr, "loading the rows failed\n");
                return 1;
            }
            load_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
            // Has to be read between load and scan to leave out what the scan adds. It is
            // overwritten each round, so the last round's figure is printed.
            rows_held = heap_in_use() - before;
            clock.restart();
            if (vault_sync_scan_local_folder(pass)) {
                std::fprintf(stderr, "the scan failed\n");
                return 1;
            }
            scan_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
            // A scan that missed files would look fast, so the sizes are checked before the round
            // counts. By default that means 100,000 files, as many source identities and 100,100
            // tracked rows.
            if (pass.local_files.size() != files || pass.scan_source_identities.size() != files
                || pass.tracked_items.size() != files + kFolders) {
                std::fprintf(stderr, "the scan found %lld files, %lld source identities, %lld rows\n",
                             static_cast<long long>(pass.local_files.size()),
                             static_cast<long long>(pass.scan_source_identities.size()),
                             static_cast<long long>(pass.tracked_items.size()));
                return 1;
            }
            // Read while the pass is still alive, so it covers the loaded rows and the scan's
            // results together.
            held = heap_in_use() - before;
        }
    }
    std::printf("%d files (median / fastest of %d): find %.0f / %.0f ms  tracked_state_load %.0f / %.0f ms  "
                "local_scan %.0f / %.0f ms  held %.1f MiB\n",
                files, rounds, median(find_ms), fastest(find_ms), median(load_ms), fastest(load_ms), median(scan_ms),
                fastest(scan_ms), double(held) / (1024.0 * 1024.0));
    // What the loaded rows alone hold, before the scan shares their texts: as the pass holds
    // them, and as whole items.
    const qsizetype rows = files + std::min(files, kFolders);
    std::size_t items_held = 0;
    {
        SqliteDesktopStateStore store(database);
        QString error;
        if (!store.open(&error))
            return 1;
        ::malloc_trim(0);
        // Unlike in the rounds, the baseline follows the opening of the store, so the difference
        // covers the query and the list it returns.
        const std::size_t before = heap_in_use();
        const QList<DesktopVaultSyncItem> items = store.vault_sync_item_list(kRootId, &error);
        items_held = heap_in_use() - before;
        if (items.size() != rows)
            return 1;
    }
    // Guards against dividing by zero rows. As an example, 40 MiB over 100,100 rows prints as 419
    // bytes a row.
    const auto per_row = [rows](std::size_t bytes) { return rows > 0 ? double(bytes) / double(rows) : 0.0; };
    std::printf("tracked rows held %.1f MiB, %.0f bytes a row (as whole items %.1f MiB, %.0f bytes a row)\n",
                double(rows_held) / (1024.0 * 1024.0), per_row(rows_held), double(items_held) / (1024.0 * 1024.0),
                per_row(items_held));
    return 0;
}
