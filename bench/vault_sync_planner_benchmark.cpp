// The three-way sync planner on one large synchronised folder: 100,000 tracked files in 2,000
// folders with all three sides in step, then the same with 10,000 new local files. Each plan is
// the median of five runs, beside a plain baseline measured in the same run (a QHash of the
// same 100,000 normalised paths, then sorting them). Then the peak memory one plan adds over
// the idle process holding its input, at 100,000 and 50,000 tracked files, each in a child.
// Last, not judged: the time, size and peak memory of a first pairing, of a busy plan and of a
// first sync into an empty vault.
// Exit status: 0 with every goal met, 3 when one was missed, 1 when a run failed.
// Usage: vault_sync_planner_benchmark [rounds, default 5]
//        vault_sync_planner_benchmark --plan N: only N in-step plans and their median, for a
//        profiler.

#include "vault_sync_planner/vault_sync_planner.h"

#include "desktop_client/vault_sync/vault_sync_filesystem.h"

#include "bench_process_memory.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHash>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using Clock = std::chrono::steady_clock;

// 40 top folders holding 49 each: 2,000 folders, the files spread over the 1,960 below.
constexpr int kFolders = 2000;
constexpr int kTops = 40;
constexpr int kLeaves = kFolders - kTops;
constexpr std::int64_t kNow = 1'800'000'000;

double median_of(int rounds, const std::function<void()> &body)
{
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        body();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

QString folder_path(int folder)
{
    return QStringLiteral("top%1/folder%2").arg(folder / (kLeaves / kTops), 2, 10, QLatin1Char('0')).arg(folder, 4, 10, QLatin1Char('0'));
}

// What the pass hands the planner for a folder whose `files` tracked files are in step on all
// three sides, with `new_files` more only on disk.
PlanInput make_input(int files, int new_files)
{
    PlanInput input;
    input.sync_root_id = QStringLiteral("root-1");
    input.local_root_path = QStringLiteral("/sync/root");
    input.remote_root_object_id = QStringLiteral("root-folder");
    input.batch_stamp = QStringLiteral("20261228-010203");
    input.now_seconds = kNow;
    input.now_ms = kNow * 1000;
    input.tombstone_protocol_version = 1;
    input.mutation_protocol_version = 2;
    input.remote_folder_ids.insert(QString(), input.remote_root_object_id);
    const auto add_folder = [&](const QString &path) {
        const QString id = QStringLiteral("id:") + path;
        const QString parent = parent_relative_path(path);
        LocalNode local;
        local.set_folder_path(parent.isEmpty() ? input.local_root_path : input.local_root_path + QLatin1Char('/') + parent);
        local.set_relative_path(path);
        local.set_name(file_name(path));
        local.is_directory = true;
        // As the scan leaves it: "dir", from the entry itself.
        local.set_fingerprint_from_numbers();
        input.local_directories.append(local);
        RemoteNode remote;
        remote.item.edit().object_id = id;
        remote.item.edit().parent_object_id = input.remote_folder_ids.value(parent);
        remote.item.edit().object_kind = QStringLiteral("folder");
        remote.item.edit().object_version = 1;
        remote.item.edit().is_current_version = true;
        remote.name = local.name();
        remote.relative_path = path;
        remote.local_relative_path = path;
        input.remote_nodes.add(path, remote);
        input.remote_folder_ids.insert(path, id);
        DesktopVaultSyncItem row;
        row.sync_root_id = input.sync_root_id;
        row.relative_path = path;
        row.local_relative_path = path;
        row.object_id = id;
        row.parent_object_id = remote.item->parent_object_id;
        row.object_kind = QStringLiteral("folder");
        row.local_fingerprint = QStringLiteral("dir");
        row.object_version = 1;
        row.updated_at = kNow - 3600;
        input.tracked_items.append(row);
    };
    for (int top = 0; top < kTops; ++top)
        add_folder(QStringLiteral("top%1").arg(top, 2, 10, QLatin1Char('0')));
    for (int folder = 0; folder < kLeaves; ++folder)
        add_folder(folder_path(folder));
    // A folder's files share one holder of its path, as the scan's do.
    QList<LocalFolderPath> leaf_paths;
    for (int folder = 0; folder < kLeaves; ++folder)
        leaf_paths.append(LocalFolderPath(input.local_root_path + QLatin1Char('/') + folder_path(folder)));
    for (int i = 0; i < files + new_files; ++i) {
        const QString folder = folder_path(i % kLeaves);
        const QString path = folder + QStringLiteral("/file%1.txt").arg(i, 6, 10, QLatin1Char('0'));
        const std::int64_t size = 1000 + i % 977;
        const std::int64_t modified = 1'700'000'000'000 + i;
        LocalNode local;
        local.set_folder_path(leaf_paths.at(i % kLeaves));
        local.set_relative_path(path);
        local.set_name(file_name(path));
        local.size = size;
        local.last_modified_ms = modified;
        local.set_fingerprint_from_numbers();
        local.set_native_identity(VaultSyncNativePathIdentity { 1, 0, quint64(i + 10) });
        input.local_files.append(local);
        if (i >= files)
            continue;
        const QString id = QStringLiteral("id:") + path;
        RemoteNode remote;
        remote.item.edit().object_id = id;
        remote.item.edit().parent_object_id = input.remote_folder_ids.value(folder);
        remote.item.edit().object_kind = QStringLiteral("file");
        remote.item.edit().plain_byte_size = size;
        remote.item.edit().object_version = 1;
        remote.item.edit().is_current_version = true;
        remote.name = local.name();
        remote.relative_path = path;
        remote.local_relative_path = path;
        input.remote_nodes.add(path, remote);
        DesktopVaultSyncItem row;
        row.sync_root_id = input.sync_root_id;
        row.relative_path = path;
        row.local_relative_path = path;
        row.object_id = id;
        row.parent_object_id = remote.item->parent_object_id;
        row.object_kind = QStringLiteral("file");
        row.local_fingerprint = local.fingerprint();
        row.local_native_identity = local.native_identity();
        row.local_size = size;
        row.local_last_modified_ms = modified;
        row.object_version = 1;
        row.updated_at = kNow - 3600;
        input.tracked_items.append(row);
    }
    return input;
}

// Every field of the plan that a pass reads, in plan order: equal digests, equal plans.
QByteArray plan_digest(const Plan &plan)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto add = [&](const QString &text) {
        hash.addData(text.toUtf8());
        hash.addData(QByteArrayView("\x1f", 1));
    };
    const auto add_number = [&](qint64 value) { add(QString::number(value)); };
    const auto add_row = [&](const DesktopVaultSyncItem &row) {
        for (const QString *text : {&row.sync_root_id, &row.relative_path, &row.local_relative_path, &row.object_id,
                                    &row.parent_object_id, &row.object_kind, &row.local_fingerprint,
                                    &row.local_native_identity})
            add(*text);
        for (const qint64 value : {qint64(row.local_size), qint64(row.local_last_modified_ms),
                                   qint64(row.local_missing_since_ms), qint64(row.object_version),
                                   qint64(row.metadata_generation), qint64(row.deleted), qint64(row.conflict),
                                   qint64(row.updated_at)})
            add_number(value);
    };
    add_number(plan.deferred_uploads);
    add_number(plan.deferred_downloads);
    add_number(plan.follow_up_requested);
    for (const Action &a : plan.actions) {
        add_number(static_cast<int>(a.kind));
        for (const QString *text : {&a.relative_path, &a.local_relative_path, &a.source_relative_path,
                                    &a.source_local_relative_path, &a.local_path, &a.target_local_path,
                                    &a.trash_path, &a.name, &a.parent_relative_path, &a.parent_object_id,
                                    &a.object_id, &a.delete_local_relative_path, &a.content_sha256,
                                    &a.destination_native_identity, &a.source_replacement_native_identity,
                                    &a.reason, &a.remote_item.object_id})
            add(*text);
        QStringList hashes;
        for (auto it = a.folder_content_hashes.cbegin(); it != a.folder_content_hashes.cend(); ++it)
            hashes.append(it.key() + QLatin1Char('=') + it.value());
        std::sort(hashes.begin(), hashes.end());
        add(hashes.join(QLatin1Char(';')));
        add_number(a.relocation_manifest.size());
        add_number(a.is_folder);
        add_number(a.remote_authoritative);
        add_number(a.remote_item.object_version);
        add_row(a.tracking_item);
    }
    return hash.result().toHex();
}

// The same folder seen for the first time: nothing tracked yet, both sides already hold every
// file and the content comparison proved each local file the vault's copy.
PlanInput make_first_pairing(int files)
{
    PlanInput input = make_input(files, 0);
    input.tracked_items.clear();
    for (const LocalNode &file : std::as_const(input.local_files))
        input.content_matches.insert(file.relative_path());
    return input;
}

// A folder synchronised for the first time with an empty vault: every file is an upload, and
// the pass admits 500 of them as the agent's does, keeping the rest for later batches.
PlanInput make_first_sync(int files)
{
    PlanInput input = make_input(files, 0);
    input.tracked_items.clear();
    input.remote_nodes = {};
    input.action_budget = 500;
    input.keep_deferred_uploads = true;
    return input;
}

// The same folder in step, then a busy day on both sides: every 10th file edited here, every
// 10th (offset by 5) given a new revision in the vault, every 100th gone from the disk and every
// 100th (offset by 50) moved to another folder here.
PlanInput make_busy(int files)
{
    PlanInput input = make_input(files, 0);
    for (qsizetype i = 0; i < input.local_files.size(); ++i) {
        LocalNode &file = input.local_files[i];
        if (i % 10 == 0) {
            file.last_modified_ms += 5000;
            file.set_fingerprint_from_numbers();
        }
        if (i % 10 == 5) {
            // Replaced, not changed in place, as the pass's tree is made: the keys stay the nodes'.
            RemoteNode remote = input.remote_nodes.value(file.relative_path());
            remote.item.edit().object_version += 1;
            remote.item.edit().plain_byte_size += 1;
            input.remote_nodes.add(file.relative_path(), remote);
        }
    }
    QList<LocalNode> kept;
    kept.reserve(input.local_files.size());
    for (qsizetype i = 0; i < input.local_files.size(); ++i) {
        LocalNode file = input.local_files.at(i);
        if (i % 100 == 1)
            continue;
        if (i % 100 == 51) {
            const QString folder = folder_path(int((i + 7) % kLeaves));
            file.set_folder_path(input.local_root_path + QLatin1Char('/') + folder);
            file.set_relative_path(folder + QLatin1Char('/') + file.name());
        }
        kept.append(file);
    }
    input.local_files = kept;
    return input;
}

enum class Shape { InStep, FirstPairing, Busy, FirstSync };

PlanInput make_shape(Shape shape, int files)
{
    switch (shape) {
    case Shape::FirstPairing:
        return make_first_pairing(files);
    case Shape::Busy:
        return make_busy(files);
    case Shape::FirstSync:
        return make_first_sync(files);
    case Shape::InStep:
        break;
    }
    return make_input(files, 0);
}

// Child mode: the peak resident memory one plan adds over the process holding its input.
int measure_growth(int files, Shape shape = Shape::InStep)
{
    const PlanInput input = make_shape(shape, files);
    const qint64 idle = vf::bench::status_bytes("VmRSS:");
    if (idle < 0 || !vf::bench::reset_peak())
        return 1;
    const Plan plan = plan_sync(input);
    const qint64 peak = vf::bench::status_bytes("VmHWM:");
    if (peak < 0 || (shape == Shape::InStep && !plan.actions.isEmpty()))
        return 1;
    std::printf("%lld\n", static_cast<long long>(peak - idle));
    return 0;
}

qint64 growth_bytes(int files, Shape shape = Shape::InStep)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--rss"), QString::number(files), QString::number(int(shape))});
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return -1;
    return child.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--rss") == 0)
        return measure_growth(std::atoi(argv[2]), argc > 3 ? Shape(std::atoi(argv[3])) : Shape::InStep);
    if (argc > 2 && qstrcmp(argv[1], "--plan") == 0) {
        const PlanInput input = make_input(100000, 0);
        bool empty = true;
        const double ms = median_of(std::max(1, std::atoi(argv[2])), [&] { empty = plan_sync(input).actions.isEmpty() && empty; });
        std::printf("in-step plan: %.1f ms (median)\n", ms);
        return empty ? 0 : 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    constexpr int kFiles = 100000;
    constexpr int kNew = 10000;

    const PlanInput in_step = make_input(kFiles, 0);
    const PlanInput with_new = make_input(kFiles, kNew);
    QStringList paths;
    paths.reserve(kFiles);
    for (const LocalNode &file : in_step.local_files)
        paths.append(file.relative_path());

    bool ok = true;
    qsizetype uploads = 0;
    QByteArray new_digest;
    const double step_ms = median_of(rounds, [&] { ok = plan_sync(in_step).actions.isEmpty() && ok; });
    const double new_ms = median_of(rounds, [&] {
        const Plan plan = plan_sync(with_new);
        uploads = std::count_if(plan.actions.cbegin(), plan.actions.cend(),
                                [](const Action &a) { return a.kind == ActionKind::Upload; });
        new_digest = plan_digest(plan);
    });
    ok = ok && uploads == kNew;
    // The plan of the new files as the planner gave it before its indexes were reworked for
    // speed: a faster planner must still give exactly that one.
    const QByteArray expected_new_digest = QByteArrayLiteral("a67d5c91fdd33e9a2a591df66d06b96345233075ec38f524dacd11c77dcd0fc4");
    const bool same_plan = new_digest == expected_new_digest;
    ok = ok && same_plan;
    qsizetype sorted = 0;
    const double baseline_ms = median_of(rounds, [&] {
        QHash<QString, qsizetype> index;
        index.reserve(paths.size());
        for (qsizetype i = 0; i < paths.size(); ++i)
            index.insert(normalize_relative_path(paths[i]), i);
        QStringList keys = index.keys();
        std::sort(keys.begin(), keys.end());
        sorted = keys.size();
    });
    ok = ok && sorted == kFiles;

    const double step_ratio = baseline_ms > 0 ? step_ms / baseline_ms : 0;
    const double new_ratio = baseline_ms > 0 ? new_ms / baseline_ms : 0;
    std::printf("plan of %d tracked files in %d folders, all in step: %.1f ms (QHash and sort of the paths %.1f ms, "
                "ratio %.2f)%s\n",
                kFiles, kFolders, step_ms, baseline_ms, step_ratio, ok ? "" : " (the plan was not as expected)");
    std::printf("  goal in-step plan <= 300 ms: %s\n", vf::bench::verdict(ok && step_ms <= 300.0));
    std::printf("  goal in-step plan <= 8x the baseline: %s\n", vf::bench::verdict(ok && step_ratio <= 8.0));
    std::printf("plan of the same with %d new local files: %.1f ms (ratio %.2f), %lld uploads\n", kNew, new_ms,
                new_ratio, static_cast<long long>(uploads));
    std::printf("  plan digest %s: %s\n", new_digest.constData(),
                same_plan ? "the reference plan" : "NOT the reference plan");

    const qint64 large = growth_bytes(kFiles);
    const qint64 small = growth_bytes(kFiles / 2);
    const double per_row = large >= 0 ? double(large) / kFiles : -1;
    const double share = large > 0 && small >= 0 ? double(small) / double(large) : -1;
    std::printf("peak RSS growth over idle: %.1f MiB at %d rows (%.0f bytes a row); goal <= 3 KiB a row: %s\n",
                large / (1024.0 * 1024.0), kFiles, per_row, vf::bench::verdict(large >= 0 && per_row <= 3072.0));
    std::printf("peak RSS growth over idle: %.1f MiB at %d rows, %.0f%% of %d rows; goal <= 55%%: %s\n",
                small / (1024.0 * 1024.0), kFiles / 2, share * 100, kFiles, vf::bench::verdict(share >= 0 && share <= 0.55));

    // Not judged: the other shapes a large folder's plan takes, so a change for the folder in
    // step shows what it does to them. Their digests let two builds be compared.
    for (const auto &[shape, label] : {std::pair{Shape::FirstPairing, "first pairing"}, std::pair{Shape::Busy, "busy plan"},
                                       std::pair{Shape::FirstSync, "first sync"}}) {
        const PlanInput input = make_shape(shape, kFiles);
        QByteArray digest;
        qsizetype actions = 0;
        const double ms = median_of(rounds, [&] {
            const Plan plan = plan_sync(input);
            actions = plan.actions.size();
            digest = plan_digest(plan);
        });
        const qint64 growth = growth_bytes(kFiles, shape);
        std::printf("%s of %d files: %.1f ms, %lld actions, peak RSS growth %.1f MiB, plan digest %s\n", label, kFiles,
                    ms, static_cast<long long>(actions), growth / (1024.0 * 1024.0), digest.constData());
        if (growth < 0)
            return 1;
    }
    if (large < 0 || small < 0)
        return 1;
    const bool met = ok && step_ms <= 300.0 && step_ratio <= 8.0 && per_row <= 3072.0 && share <= 0.55;
    return met ? 0 : 3;
}
