// One rebuild of the transfer queue list from 2,000 queue records and 200 relay rows, median of
// 100, beside a plain copy and sort of the same records by creation time in the same run.
// Usage: transfer_queue_rows_benchmark [rounds, default 100]

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "support/in_memory_secure_store.h"

#include <QGuiApplication>
#include <QJsonArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value, so sorting leaves the caller's order alone. For an even count it
// picks the upper middle: 100 samples give index 50, the 51st. The list must not be empty, which
// the minimum of one round guarantees.
double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before the application object is built, because Qt picks its platform plugin
    // there. The benchmark then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

    QJsonArray transfers;
    QJsonArray relayRecords;
    QJsonArray vaultRecords;
    for (int i = 0; i < 2000; ++i) {
        const bool relay = i < 1000;
        // The creation times are scattered but distinct, because 7919 and 2000 share no factor:
        // record 1 gets offset 1919 and record 2 gets 1838. The sort thus has real work and no
        // ties. Every third record, starting with 0, is completed.
        QJsonObject record { { QStringLiteral("queue_id"), QStringLiteral("q%1").arg(i) },
            { QStringLiteral("product"), relay ? QStringLiteral("relay") : QStringLiteral("vault") },
            { QStringLiteral("direction"), relay ? QStringLiteral("send") : QStringLiteral("download") },
            { QStringLiteral("state"), i % 3 ? QStringLiteral("running") : QStringLiteral("completed") },
            { QStringLiteral("transfer_id"), QStringLiteral("t%1").arg(i) },
            { QStringLiteral("display_name"), QStringLiteral("file-%1.bin").arg(i) },
            { QStringLiteral("created_at"), 1700000000 + (i * 7919) % 2000 } };
        // Gives every tenth vault record a batch, ten records to each: 1000, 1010 and so on up to
        // 1090 share b10.
        if (!relay && i % 10 == 0)
            record.insert(QStringLiteral("batch_id"), QStringLiteral("vault-download:b%1").arg(i / 100));
        (relay ? relayRecords : vaultRecords).append(record);
        // The rows reuse the queue and transfer ids of the first 200 relay records, so each row
        // has a matching record.
        if (i < 200)
            transfers.append(QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t%1").arg(i) },
                { QStringLiteral("queue_id"), QStringLiteral("q%1").arg(i) },
                { QStringLiteral("direction"), QStringLiteral("send") },
                { QStringLiteral("state"), QStringLiteral("transferring") },
                { QStringLiteral("bytes_total"), 1 << 20 }, { QStringLiteral("bytes_sent"), i } });
    }
    const QJsonObject snapshot { { QStringLiteral("ready"), true },
        { QStringLiteral("relay"), QJsonObject { { QStringLiteral("transfers"), transfers } } },
        { QStringLiteral("transfer_queue"),
            QJsonObject { { QStringLiteral("relay_records"), relayRecords },
                { QStringLiteral("vault_records"), vaultRecords } } } };

    vorlen::test::InMemorySecureStore store;
    DesktopAppController controller(nullptr, &store, QUrl(), false, nullptr, nullptr, {});
    DesktopAppControllerTestAccess access(controller);
    access.set_agent_flags(false, true, false, {});
    // The records are loaded before any timing starts; the loop measures only the rebuild.
    access.snapshot(snapshot, 0);

    std::vector<vorlen::desktop::DesktopTransferQueueRecord> records;
    for (const QString &id : access.queue_ids())
        records.push_back(access.queue_record(id));
    std::vector<double> rebuild;
    std::vector<double> plain;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        access.rebuild_queue();
        rebuild.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The clock starts before the copy, so the baseline pays for copying the records as well
        // as for sorting them newest first.
        start = Clock::now();
        auto copy = records;
        std::stable_sort(copy.begin(), copy.end(),
            [](const auto &a, const auto &b) { return a.created_at > b.created_at; });
        plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double ours = median_ms(rebuild);
    const double base = median_ms(plain);
    std::printf("queue rebuild (%d rows from 2000 records, 200 relay rows): median %.2f ms, "
                "plain copy and sort %.2f ms, ratio %.1f (budget 5 ms)\n",
        static_cast<int>(controller.transferQueueCount()), ours, base, base > 0 ? ours / base : 0.0);
    // The budget applies to the median of the rebuild alone; the ratio is only printed. Exactly
    // 5.0 ms still passes, anything above returns 2.
    return ours <= 5.0 ? 0 : 2;
}
