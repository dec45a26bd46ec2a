// The window's cost of following the agent: a whole snapshot with 1,000 relay transfers and
// 1,000 queue records, then relay deltas of 100 upserts over that mirror.
// Usage: desktop_controller_snapshot_benchmark [rounds, default 20]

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

// The index ties the data together: transfer i carries the same "t" and "q" ids as
// queue_record(i), so transfer 7 and record 7 name each other and both read "receive", because odd
// indexes receive. Change the id pattern or the parity rule in both functions or the pairs no
// longer match.
QJsonObject relay_transfer(int i, const char *state)
{
    return QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t%1").arg(i) },
        { QStringLiteral("queue_id"), QStringLiteral("q%1").arg(i) },
        { QStringLiteral("direction"), i % 2 ? QStringLiteral("receive") : QStringLiteral("send") },
        { QStringLiteral("state"), QString::fromLatin1(state) },
        { QStringLiteral("bytes_total"), 1 << 20 }, { QStringLiteral("bytes_sent"), i } };
}

QJsonObject queue_record(int i)
{
    return QJsonObject { { QStringLiteral("queue_id"), QStringLiteral("q%1").arg(i) },
        { QStringLiteral("product"), QStringLiteral("relay") },
        { QStringLiteral("direction"), i % 2 ? QStringLiteral("receive") : QStringLiteral("send") },
        { QStringLiteral("state"), QStringLiteral("running") },
        { QStringLiteral("transfer_id"), QStringLiteral("t%1").arg(i) },
        { QStringLiteral("resume_id"), QStringLiteral("r%1").arg(i) },
        { QStringLiteral("created_at"), QString::number(1700000000 + i) } };
}

// Takes the samples by value, so sorting leaves the caller's order alone. An even count yields the
// upper middle: 20 samples read index 10, the 11th smallest. The vector must not be empty.
double median_ms(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while QGuiApplication is constructed, so the variable has to be
    // set first; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // atoi turns text that is not a number into 0, which is raised to 1 so the medians have a
    // sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    QJsonArray transfers;
    QJsonArray records;
    for (int i = 0; i < 1000; ++i) {
        transfers.append(relay_transfer(i, "running"));
        records.append(queue_record(i));
    }
    const QJsonObject snapshot { { QStringLiteral("ready"), true },
        { QStringLiteral("relay"), QJsonObject { { QStringLiteral("transfers"), transfers } } },
        { QStringLiteral("transfer_queue"),
            QJsonObject { { QStringLiteral("relay_records"), records } } } };
    // The upserts hit t0, t10 up to t990, all present in the snapshot, and differ from those
    // entries only in state: "completed" in place of "running".
    QJsonArray upserts;
    for (int i = 0; i < 100; ++i)
        upserts.append(relay_transfer(i * 10, "completed"));
    const QJsonObject delta { { QStringLiteral("upserts"), upserts } };

    // Declared before the controller that gets its address, so it is destroyed after it.
    vorlen::test::InMemorySecureStore store;
    DesktopAppController controller(nullptr, &store, QUrl(), false, nullptr, nullptr, {});
    DesktopAppControllerTestAccess access(controller);
    std::vector<double> whole;
    std::vector<double> deltas;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // Each round offers the 100 transfers as "running" again before the delta completes them,
        // so the order of the two calls matters.
        access.snapshot(snapshot, 0);
        whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        access.event({ true, QStringLiteral("agent.relayTransfersChanged"), 0, delta, {} });
        deltas.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("whole snapshot (1000 transfers, 1000 records): median %.2f ms (budget 25 ms)\n",
        median_ms(whole));
    std::printf("relay delta (100 upserts): median %.2f ms (budget 3 ms)\n", median_ms(deltas));
    return 0;
}
