// The window's cost of following the agent's vault: one vault section with 50 workspaces,
// 10,000 entries (a fifth of the files in two versions), 1,000 share links, 1,000 activity
// items and 200 Vault Intakes, applied first, again unchanged, with one entry changed, and the
// visible rows derived again; beside them, in the same run, the decode of that section alone
// and a plain copy and sort of its entries. Then the memory the state keeps.
// Usage: desktop_vault_models_benchmark [rounds, default 50]

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "bench_process_memory.h"
#include "desktop_client/vault/vault_record_decoders.h"
#include "support/in_memory_secure_store.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A negative index makes a folder, any other a file. The version is part of object_id, so two
// versions of file 5 are "e5-2" and "e5-1" and stay distinct although they share a name.
QJsonObject entry(int i, const QString &name, int version, bool current)
{
    const bool folder = i < 0;
    return { { QStringLiteral("object_id"), QStringLiteral("e%1-%2").arg(i).arg(version) },
        { QStringLiteral("name"), name },
        { QStringLiteral("type"), folder ? QStringLiteral("folder") : QStringLiteral("file") },
        { QStringLiteral("type_label"), folder ? QStringLiteral("Folder") : QStringLiteral("PDF") },
        { QStringLiteral("size_label"), QStringLiteral("%1 KiB").arg(i % 900) },
        { QStringLiteral("version"), version },
        { QStringLiteral("version_label"), QStringLiteral("v%1").arg(version) },
        { QStringLiteral("updated_at_epoch"), QString::number(1700000000 + i) },
        { QStringLiteral("updated_label"), QStringLiteral("Mon") },
        { QStringLiteral("parent_object_id"), QStringLiteral("root") },
        { QStringLiteral("is_current_version"), current },
        { QStringLiteral("metadata_decrypted"), true },
        { QStringLiteral("plaintext_sha256_hex"), QString(64, QLatin1Char('a')) } };
}

// 1,000 folders, 7,500 files, and an older version of every fifth file.
QJsonArray entries(int total)
{
    QJsonArray out;
    const int folders = total / 10;
    // Five files in every six remaining slots leave the sixth for an older version. For 10,000:
    // 1,000 folders, 9,000 * 5 / 6 = 7,500 files and 1,500 older versions. For 40,000: 4,000,
    // 30,000 and 6,000. Multiplying before dividing keeps the integer result exact here.
    const int files = (total - folders) * 5 / 6;
    for (int i = 0; i < folders; ++i)
        out.append(entry(-1 - i, QStringLiteral("Folder %1").arg(i), 0, true));
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("file-%1.pdf").arg(i);
        out.append(entry(i, name, 2, true));
        // The older version follows its current one directly, with the same name and
        // is_current_version false, so hiding versions has rows to drop.
        if (i % 5 == 0 && out.size() < total)
            out.append(entry(i, name, 1, false));
    }
    return out;
}

// Only the entries grow with entryCount; workspaces, links, activity and intakes keep their sizes.
// The ids have to agree: the selected workspace w0 has vault v0, which is the browser's vault, and
// the current folder "root" is the parent every entry names, so all entries belong to the open
// folder.
QJsonObject section(int entryCount)
{
    QJsonArray workspaces;
    for (int i = 0; i < 50; ++i)
        workspaces.append(
            QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("w%1").arg(i) },
                { QStringLiteral("vault_id"), QStringLiteral("v%1").arg(i) },
                { QStringLiteral("name"), QStringLiteral("Vault %1").arg(i) },
                { QStringLiteral("scope_label"), QStringLiteral("Personal") } });
    QJsonArray links;
    QJsonArray activity;
    for (int i = 0; i < 1000; ++i) {
        links.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("l%1").arg(i) },
            { QStringLiteral("target_name"), QStringLiteral("file-%1.pdf").arg(i) },
            { QStringLiteral("download_count"), i } });
        activity.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("a%1").arg(i) },
            { QStringLiteral("title"), QStringLiteral("Uploaded") },
            { QStringLiteral("bytes_delta"), QString::number(i * 1024) } });
    }
    QJsonArray intakes;
    for (int i = 0; i < 200; ++i)
        intakes.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("i%1").arg(i) },
            { QStringLiteral("public_url"), QStringLiteral("/i/%1").arg(i) } });
    return { { QStringLiteral("workspaces"), workspaces },
        { QStringLiteral("selected_workspace_id"), QStringLiteral("w0") },
        { QStringLiteral("unlocked"), true }, { QStringLiteral("key_material_unlocked"), true },
        { QStringLiteral("browser_loaded"), true },
        { QStringLiteral("browser"),
            QJsonObject { { QStringLiteral("vault_id"), QStringLiteral("v0") },
                { QStringLiteral("current_object_id"), QStringLiteral("root") },
                { QStringLiteral("folder_tree"),
                    QJsonArray {
                        QJsonObject { { QStringLiteral("object_id"), QStringLiteral("root") } } } },
                { QStringLiteral("entries"), entries(entryCount) } } },
        { QStringLiteral("share_links"), links }, { QStringLiteral("activity"), activity },
        { QStringLiteral("vault_intakes"), intakes } };
}

double ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and takes the upper middle for an even count: 50 samples read index 25, the
// 26th smallest. It needs at least one sample, which the lower bound on rounds in main guarantees.
double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Runs before() ahead of every round, outside the clock, and times body() alone. Setup that must
// not count, such as building a controller or clearing a selection, belongs in before; whatever
// body leaves behind is the starting state of the next round unless before resets it.
double median_of(int rounds, const std::function<void()> &before, const std::function<void()> &body)
{
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        before();
        const auto start = Clock::now();
        body();
        samples.push_back(ms(start));
    }
    return median(samples);
}

// The controller receives the address of the store, so the store must outlive it; main declares
// the store ahead of every controller.
std::unique_ptr<DesktopAppController> make_controller(vorlen::test::InMemorySecureStore &store)
{
    return std::make_unique<DesktopAppController>(nullptr, &store, QUrl(), false, nullptr, nullptr,
        vorlen::desktop::DesktopAgentStartupResult {});
}

// RSS growth of a controller holding a section of that many entries over the same controller
// idle, measured in a fresh process so no freed memory of earlier rounds is reused.
double growth_over_idle_mib(int entryCount)
{
    // Starts this same executable in its --rss mode, which prints one number of bytes. An output
    // of 33554432 becomes 32.0 MiB. The path comes from the application object, so one must exist
    // before this is called.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--rss"), QString::number(entryCount) });
    // Waits up to two minutes; a child that fails to start or to finish in that time gives -1 in
    // place of a size.
    if (!child.waitForFinished(120000))
        return -1;
    return child.readAllStandardOutput().trimmed().toDouble() / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    // Must precede the QGuiApplication constructor, which chooses the platform plugin. Child
    // processes inherit the setting.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    using namespace vorlen::desktop::vault;
    vorlen::test::InMemorySecureStore store;
    // The child branch used by growth_over_idle_mib. It needs the entry count as second argument
    // and returns before any timing starts.
    if (argc > 2 && qstrcmp(argv[1], "--rss") == 0) {
        // The vault section is built before the idle figure: only what the window keeps counts.
        const QJsonObject vault = section(std::atoi(argv[2]));
        auto controller = make_controller(store);
        DesktopAppControllerTestAccess access(*controller);
        // Read after the controller exists and before it gets the section, so the difference
        // leaves out the controller's own idle cost.
        const qint64 idle = vf::bench::status_bytes("VmRSS:");
        access.vault_snapshot(vault);
        // The parent parses the whole standard output as one number, so this mode must print
        // nothing else there.
        std::printf("%lld\n", static_cast<long long>(vf::bench::status_bytes("VmRSS:") - idle));
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

    const QJsonObject vault = section(10000);
    QJsonObject changed = vault;
    {
        // toObject and toArray return values, not references into the parent, so the edited entry
        // has to be put back level by level: entry into list, list into browser, browser into
        // changed. The original vault stays as it was. Index 5000 is file-3333.pdf in version 2;
        // its object_id is kept and only the label goes from "Mon" to "Tue".
        QJsonObject browser = changed.value(QStringLiteral("browser")).toObject();
        QJsonArray list = browser.value(QStringLiteral("entries")).toArray();
        QJsonObject e = list.at(5000).toObject();
        e.insert(QStringLiteral("updated_label"), QStringLiteral("Tue"));
        list.replace(5000, e);
        browser.insert(QStringLiteral("entries"), list);
        changed.insert(QStringLiteral("browser"), browser);
    }

    // Every round needs a controller that has never seen the section. Building it and destroying
    // the previous one both happen in the untimed step.
    std::unique_ptr<DesktopAppController> fresh;
    const double first = median_of(
        rounds, [&] { fresh = make_controller(store); },
        [&] { DesktopAppControllerTestAccess(*fresh).vault_snapshot(vault); });
    fresh.reset();

    auto controller = make_controller(store);
    DesktopAppControllerTestAccess access(*controller);
    // Applied once untimed, so that the first sample below already repeats a known section and is
    // not a first application.
    access.vault_snapshot(vault);
    const double identical = median_of(
        rounds, [] {}, [&] { access.vault_snapshot(vault); });
    // Alternates the two sections, starting with changed because vault was applied last. Every
    // sample therefore differs from the state before it in exactly one entry; applying changed
    // each time would measure that only once.
    bool flip = false;
    const double oneChanged = median_of(
        rounds, [] {},
        [&] {
            access.vault_snapshot(flip ? vault : changed);
            flip = !flip;
        });
    const double visible = median_of(
        rounds, [] {}, [&] { access.refresh_visible_entries(); });
    // The selection is cleared off the clock, so each round selects from nothing and not over an
    // already full selection.
    const double selectAll = median_of(
        rounds, [&] { controller->vaultClearSelection(); },
        [&] { controller->vaultSelectAllVisibleEntries(); });
    controller->vaultClearSelection();

    const QJsonArray rawEntries = vault.value(QStringLiteral("browser"))
                                      .toObject()
                                      .value(QStringLiteral("entries"))
                                      .toArray();
    // The yardstick for (b): decodes the same five collections with no controller involved and
    // discards the results. A collection added to section() needs its decoder here too, or the
    // ratio compares unequal work.
    const double decode = median_of(
        rounds, [] {},
        [&] {
            (void)vault_workspaces_from_json(vault.value(QStringLiteral("workspaces")).toArray());
            (void)vault_browser_from_json(vault.value(QStringLiteral("browser")).toObject());
            (void)vault_share_links_from_json(vault.value(QStringLiteral("share_links")).toArray());
            (void)vault_activity_items_from_json(vault.value(QStringLiteral("activity")).toArray());
            (void)vault_intake_summaries_from_json(
                vault.value(QStringLiteral("vault_intakes")).toArray());
        });
    // Decoded once, ahead of the clock, so the yardstick for (d) holds only the copy and the sort.
    const std::vector<VaultEntry> decoded = vault_entries_from_json(rawEntries);
    const double copySort = median_of(
        rounds, [] {},
        [&] {
            // The copy is part of the measurement and also keeps decoded in its unsorted order for
            // the next round. The stable sort leaves versions that share a name in their decoded
            // order.
            std::vector<VaultEntry> copy = decoded;
            std::stable_sort(copy.begin(), copy.end(),
                [](const VaultEntry &a, const VaultEntry &b) { return a.name < b.name; });
        });

    std::printf("(a) first application: median %.2f ms\n", first);
    // Both limits must hold, so the tighter one decides: a decode of 20 ms allows 40 ms, while one
    // of 30 ms allows 50 and not 60.
    std::printf("(b) identical application: median %.2f ms, %.2fx the decode alone (%.2f ms); "
                "goal <= 50 ms and <= 2x: %s\n",
        identical, identical / decode, decode,
        vf::bench::verdict(identical <= 50.0 && identical <= 2.0 * decode));
    std::printf("(c) one entry changed: median %.2f ms; goal <= 80 ms: %s\n", oneChanged,
        vf::bench::verdict(oneChanged <= 80.0));
    // The tighter limit decides here as well: a copy and sort of 1.5 ms allows 7.5 ms, and from 2
    // ms upwards the fixed 10 ms applies.
    std::printf("(d) visible rows, versions hidden: median %.2f ms, %.2fx the copy and sort "
                "(%.2f ms); goal <= 10 ms and <= 5x: %s\n",
        visible, visible / copySort, copySort,
        vf::bench::verdict(visible <= 10.0 && visible <= 5.0 * copySort));

    std::printf("select all visible rows: median %.2f ms\n", selectAll);

    // Ten applications come before the baseline reading, so memory that settles early does not
    // count as drift.
    for (int i = 0; i < 10; ++i)
        access.vault_snapshot(vault);
    const qint64 after10 = vf::bench::status_bytes("VmRSS:");
    // Counts on from 10, so 490 applications lie between the two readings. A steady growth of
    // about 4.2 KiB per application would reach the 2 MiB limit.
    for (int i = 10; i < 500; ++i)
        access.vault_snapshot(vault);
    const qint64 after500 = vf::bench::status_bytes("VmRSS:");
    const double driftMiB = double(after500 - after10) / (1024.0 * 1024.0);
    std::printf("RSS after 500 identical applications: %+.2f MiB over the first 10; goal within "
                "2 MiB: %s\n",
        driftMiB, vf::bench::verdict(std::abs(driftMiB) <= 2.0));
    // The access object still refers to this controller, so nothing may go through it from here
    // on.
    controller.reset();

    // Each size gets its own process, so the larger figure cannot reuse memory freed by the
    // smaller.
    const double small = growth_over_idle_mib(10000);
    const double large = growth_over_idle_mib(40000);
    // Four times the entries may cost at most 4.5 times the growth: 20 MiB for the small section
    // allows 90 MiB for the large. The small > 0 tests keep the ratio from being formed with zero
    // or the -1 of a failed child.
    std::printf("RSS growth over idle: %.1f MiB with 10,000 entries (goal <= 32 MiB: %s), "
                "%.1f MiB with 40,000 (%.2fx; goal <= 4.5x: %s)\n",
        small, vf::bench::verdict(small <= 32.0), large, small > 0 ? large / small : 0.0,
        vf::bench::verdict(small > 0 && large <= 4.5 * small));
    // The verdicts are only printed; the exit code stays 0 when a goal is missed.
    return 0;
}
