// A file sent from one real agent to another through the devservice's relay, driven over IPC as
// the window drives them, beside scp of the same file into the same folder after each run and
// the transport-level figure of relay_transfer_benchmark on the same file in the same run.
// A run ends when the received file is in place (renamed into its folder, its bytes synced):
// the rows' completion reaches a window through the agent's change events up to 250 ms later,
// which is printed beside it.
// Usage (the agents need a Secret Service):
//   tests/support/with_test_keyring.sh build/bench/relay_agents_benchmark [--size MiB] [--runs n] [--folder dir]
//       [--agent program] [--logs dir]
// --agent runs another build of the agent on both sides (an A/B against the same benchmark).

#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"

#include "bench_peer_process.h"
#include "bench_process_memory.h"
#include "bench_relay_goals.h"
#include "bench_scp_peer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using vf::bench::judge_against_scp;
using vf::bench::judge_first_run;
using vf::bench::median;
using vf::bench::process_counts;
using vf::bench::ProcessCounts;
using vf::bench::reset_peak;
using vf::bench::ScpPeer;
using vf::bench::status_bytes;
using vf::bench::verdict;

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::testing::RelayAgentProcess;

// Integer so that byte counts and the %lld print stay whole; kGiB is a double because CPU seconds
// and faults are divided by a size that may be a fraction of a GiB.
constexpr qint64 kMiB = 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Thirty minutes, 1,800,000 ms, given separately to each wait: for the share link, for each side's
// completed row and for the transport benchmark's process.
constexpr int kWaitMs = 30 * 60 * 1000;
const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("correct horse battery");

// Reads the file through the hash in pieces, so a file of many GiB does not have to fit in memory.
// An empty result means that the file could not be opened or read to its end.
QByteArray sha256_of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// Taken from the stored rows before a request is made. The agents keep the rows of earlier runs,
// so new_row finds a run's own row as the one whose queue_id is missing from this set.
QSet<QString> queue_ids(const RelayAgentProcess &agent)
{
    QSet<QString> ids;
    for (const DesktopTransferQueueRecord &row : agent.stored_relay_rows())
        ids.insert(row.queue_id);
    return ids;
}

// The one row of the newest snapshot that `before` did not hold.
std::optional<QJsonObject> new_row(const RelayAgentProcess &agent, const QSet<QString> &before)
{
    // Returns the first unknown row, which is the right one only while a run adds a single row per
    // agent. No value means that the snapshot does not show the row yet, and callers ask again.
    for (const QJsonValue &row : agent.queue_rows()) {
        if (!before.contains(row[u"queue_id"].toString()))
            return row.toObject();
    }
    return std::nullopt;
}

// Joins two lists of the snapshot: the new queue row gives the transfer_id, and the transfer with
// that id gives the share_url. Either may appear later than the other, so both are looked up
// afresh at each check. The result is empty when no link turned up within kWaitMs.
QString share_link(RelayAgentProcess &sender, const QSet<QString> &before)
{
    QString link;
    // The return value of the wait is not needed, because an empty link already tells the caller
    // that it ran out.
    sender.wait_for([&] {
        const std::optional<QJsonObject> row = new_row(sender, before);
        const QString id = row ? row->value(u"transfer_id").toString() : QString();
        for (const QJsonValue &transfer : sender.transfers()) {
            // A queue row can exist before it has a transfer_id. Without the isEmpty test, its
            // empty id would match a transfer that has no id either.
            if (!id.isEmpty() && transfer[u"transfer_id"].toString() == id)
                link = transfer[u"share_url"].toString();
        }
        return !link.isEmpty();
    }, kWaitMs);
    return link;
}

// Waits for the state "completed" of the row that `before` does not hold. Another state, a failed
// one included, counts as not completed yet and does not end the wait by itself.
bool completed(RelayAgentProcess &agent, const QSet<QString> &before)
{
    // The newest snapshot first: the agent may have finished while another one was watched.
    (void)agent.request(QStringLiteral("agent.snapshot"));
    return agent.wait_for([&] {
        const std::optional<QJsonObject> row = new_row(agent, before);
        return row && row->value(u"state").toString() == u"completed";
    }, kWaitMs);
}

// A steady clock does not jump when the wall time is set. On Linux its readings can be compared
// between processes of one machine, which phase_line needs when it mixes these stamps with the
// agent's.
qint64 steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A "key=value" field of a log line, or -1.
qint64 log_field(const QByteArray &line, const QByteArray &key)
{
    for (const QByteArray &field : line.split(' ')) {
        // The '=' belongs to the match, so that a key does not match a longer one that begins with
        // it. For key "first_ns" and the field "first_ns=120", mid(9) leaves "120" and the result
        // is 120.
        if (field.startsWith(key + '='))
            return field.mid(key.size() + 1).toLongLong();
    }
    return -1;
}

// Where one run's span went, from the receiving agent's own payload stamps (the same steady
// clock as ours): from the request to its first payload byte, the payload stream, and from its
// last durable write until the file was in place.
QString phase_line(const QByteArray &log, qint64 began_ns, qint64 ended_ns)
{
    // The agent's log grows over all the runs, so the loop keeps the last matching line of each
    // kind, which is the newest run's.
    QByteArray timing;
    QByteArray gather;
    for (const QByteArray &line : log.split('\n')) {
        if (line.contains("payload_timing direction=receive") && line.contains("payload_complete=true"))
            timing = line;
        else if (line.contains("receive_gather_stats"))
            gather = line;
    }
    const qint64 first = log_field(timing, "first_ns");
    const qint64 last = log_field(timing, "last_ns");
    // Demands began <= first <= last <= ended. A missing line gives -1 and an earlier run's line
    // lies before began_ns, so both end here instead of in wrong figures.
    if (first < began_ns || last < first || ended_ns < last)
        return QStringLiteral("phases s: not logged");
    // With began at 10.0 s, first at 10.4 s, last at 13.4 s and the file in place at 13.5 s this
    // prints set-up 0.40, payload 3.00 and finishing 0.10. The batch and sync fields show -1 when
    // the log has no gather line.
    return QStringLiteral("phases s: receiver set-up %1, payload %2, finishing %3; durable batches %4, write %5 ms, "
                          "file sync %6 ms, folder sync %7 ms")
        .arg(double(first - began_ns) / 1e9, 0, 'f', 2)
        .arg(double(last - first) / 1e9, 0, 'f', 2)
        .arg(double(ended_ns - last) / 1e9, 0, 'f', 2)
        .arg(log_field(gather, "durable_batches"))
        .arg(log_field(gather, "write_ms"))
        .arg(log_field(gather, "file_sync_ms"))
        .arg(log_field(gather, "parent_sync_ms"));
}

// The median of relay_transfer_benchmark's TSV line for the same file.
std::optional<double> transport_figure(const QString &source, const QString &folder)
{
    // Runs the other benchmark once on the same source file and reads its standard output, while
    // its error output goes straight to this terminal. A start failure, a timeout, a crash or a
    // refused folder (exit code 2) gives no value.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(VF_RELAY_TRANSFER_BENCHMARK),
                  {QStringLiteral("--file"), source, QStringLiteral("--folder"), folder,
                   QStringLiteral("--runs"), QStringLiteral("1")});
    // Exit code 3 says only that the transport missed its own goals: its figure stands.
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit
        || (process.exitCode() != 0 && process.exitCode() != 3))
        return std::nullopt;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> columns = line.split('\t');
        // The line has eight tab-separated columns: name, metric, unit, lowest, median, highest,
        // number of runs and the single rates joined by commas. Column 4, counted from 0, is the
        // median. The other output lines fail the test on the count or on the first two words.
        if (columns.size() == 8 && columns[0] == "relay" && columns[1] == "throughput")
            return columns[4].toDouble();
    }
    return std::nullopt;
}

} // namespace

// Order of work: write the source, start the service and both agents, sign in the sender, measure
// the runs, stop the agents, then run the transport benchmark. Exit status is 2 for a bad size or
// folder, 1 for a failure that ends the benchmark, 3 for a missed goal and 0 otherwise.
int main(int argc, char **argv)
{
    // The service hosted here relays as the devservice's own program does.
    vorlen::devservice::keep_relay_messages_in_heap();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Two real agents against the transport alone."));
    parser.addHelpOption();
    const QCommandLineOption size_option(QStringLiteral("size"), QStringLiteral("File size in MiB."),
                                         QStringLiteral("MiB"), QStringLiteral("1024"));
    const QCommandLineOption runs_option(QStringLiteral("runs"), QStringLiteral("Runs."), QStringLiteral("n"),
                                         QStringLiteral("3"));
    const QCommandLineOption folder_option(QStringLiteral("folder"), QStringLiteral("Where the files go."),
                                           QStringLiteral("path"), QDir::tempPath());
    const QCommandLineOption logs_option(QStringLiteral("logs"), QStringLiteral("Keep both agents' logs here."),
                                         QStringLiteral("dir"));
    const QCommandLineOption agent_option(QStringLiteral("agent"), QStringLiteral("The agent program to run."),
                                          QStringLiteral("program"));
    parser.addOptions({size_option, runs_option, folder_option, logs_option, agent_option});
    parser.process(app);
    // Text that is not a number becomes 0 and is refused below together with negative sizes. Runs
    // are raised to at least 1, so the vectors of rates have an entry when front() and the
    // extremes are taken.
    const qint64 size = parser.value(size_option).toLongLong() * kMiB;
    const int runs = std::max(1, parser.value(runs_option).toInt());
    // Made inside the folder under test, so the source, the received files and scp's copy share
    // one file system. The folder is removed with its contents when main returns.
    QTemporaryDir work(QDir(parser.value(folder_option)).filePath(QStringLiteral("relay-agents-XXXXXX")));
    if (size <= 0 || !work.isValid()) {
        std::fprintf(stderr, "bad size or folder\n");
        return 2;
    }

    const QString source = work.filePath(QStringLiteral("source.bin"));
    {
        // The inner scope closes the file, which writes out QFile's own buffer before the digest
        // below reads it back.
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "could not write the source file\n");
            return 1;
        }
        QByteArray block(int(kMiB), Qt::Uninitialized);
        for (qint64 written = 0; written < size; written += kMiB) {
            // fillRange counts 32-bit words, hence 1,048,576 / 4 = 262,144 for a block. Random
            // bytes give compression nothing to gain, and a misplaced block changes the digest.
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block);
        }
    }
    const QByteArray digest = sha256_of(source);

    vorlen::devservice::DevServiceHost host;
    if (!host.started()) {
        std::fprintf(stderr, "the devservice did not start\n");
        return 1;
    }
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    host.service().add_account(account);
    const QJsonObject config = RelayAgentProcess::service_config(host.service());
    const QString program = parser.value(agent_option);
    // Both agents run for the whole benchmark. Only the sender signs in; the receiver is given a
    // link and an output path.
    RelayAgentProcess sender(QStringLiteral("relay-bench-sender"), config, program);
    RelayAgentProcess receiver(QStringLiteral("relay-bench-receiver"), config, program);
    // The received file's arrival in its folder, seen as it happens.
    QFileSystemWatcher folder_watch({work.path()});
    // Shared with the watcher's handler by reference. An empty name means that no run is waiting,
    // and a placed_ns of -1 means that the awaited file has not been seen.
    QString awaited;
    qint64 placed_ns = -1;
    QObject::connect(&folder_watch, &QFileSystemWatcher::directoryChanged, [&] {
        // Keeps the first sighting only, since later changes in the folder would move the stamp.
        // The name checked is the final one, which appears with the rename. The handler runs from
        // this thread's event loop, so it can fire only while a wait lets events through.
        if (placed_ns < 0 && !awaited.isEmpty() && QFileInfo::exists(awaited))
            placed_ns = steady_ns();
    });
    QString error;
    if (!sender.start(&error) || !receiver.start(&error)
        || !sender.sign_in(host.service(), kUser, kPassword, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const vorlen::desktop::ipc::RpcResponse limits = sender.request(
        QStringLiteral("relay.refreshProductContext"),
        {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}});
    if (!limits.result.value(u"ok").toBool()) {
        std::fprintf(stderr, "the Zazuv limits did not load\n");
        return 1;
    }
    const qint64 sender_pid = sender.fixture().pid();
    const qint64 receiver_pid = receiver.fixture().pid();
    // Resident memory after start and sign-in but before the first transfer. The growth printed at
    // the end is counted from here.
    const qint64 sender_idle = status_bytes(sender_pid, "VmRSS:");
    const qint64 receiver_idle = status_bytes(receiver_pid, "VmRSS:");

    ScpPeer scp(work.path());
    if (!scp.ready())
        std::printf("scp: not run (no scp, ssh-keygen or /usr/sbin/sshd: Debian packages openssh-client and "
                    "openssh-server; scripts/lib.sh installs them)\n");
    const double gib = double(size) / kGiB;
    // One entry per run in run order: rates up to the file in place, row_rates up to both
    // completed rows. rates.front() has to stay the first run. scp_rates can be shorter, as a
    // failed scp adds nothing.
    std::vector<double> rates;
    std::vector<double> row_rates;
    std::vector<double> receiver_cpu;
    std::vector<double> scp_rates;
    qint64 sender_peak = 0;
    qint64 receiver_peak = 0;
    for (int index = 1; index <= runs; ++index) {
        // Starts the kernel's high-water mark afresh, so that VmHWM read after the transfer
        // belongs to this run and not to an earlier one.
        reset_peak(sender_pid);
        reset_peak(receiver_pid);
        // Both sets must be taken before the send and the receive are asked for; otherwise the
        // run's own row would count as old and the waits would never find it.
        const QSet<QString> sent_before = queue_ids(sender);
        const QSet<QString> received_before = queue_ids(receiver);
        const QFileInfo info(source);
        const QJsonObject file{{QStringLiteral("local_path"), source},
                               {QStringLiteral("display_name"), info.fileName()},
                               {QStringLiteral("size"), info.size()},
                               {QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch()}};
        const vorlen::desktop::ipc::RpcResponse sent = sender.request(
            QStringLiteral("relay.beginSend"),
            {{QStringLiteral("files"), QJsonArray{file}}, {QStringLiteral("workspace_id"), QStringLiteral("private")}});
        // The link is waited for only when the send was accepted. A refused send has no new row,
        // and waiting for one would take the full thirty minutes.
        const QString link = sent.result.value(u"ok").toBool() ? share_link(sender, sent_before) : QString();
        if (link.isEmpty()) {
            std::fprintf(stderr, "run %d: the send did not start\n", index);
            return 1;
        }
        // A name of its own for each run, so that the watcher cannot take a file of an earlier run
        // for this one.
        const QString output = work.filePath(QStringLiteral("received-%1.bin").arg(index));
        // Counted from after the link exists, so the sender's work to set up its session is not in
        // the CPU and fault figures.
        const ProcessCounts sender_before = process_counts(sender_pid);
        const ProcessCounts service_before = process_counts(QCoreApplication::applicationPid());
        const ProcessCounts receiver_before = process_counts(receiver_pid);
        // Set before the request, so that an arrival cannot come before the handler knows the
        // name. A late notice of the previous file's removal does no harm, since the new name does
        // not exist yet.
        awaited = output;
        placed_ns = -1;
        // The link is ready by now, so the span holds the receiver's set-up, the payload and the
        // finishing, but not the sender's set-up.
        const qint64 began_ns = steady_ns();
        const vorlen::desktop::ipc::RpcResponse begun = receiver.request(
            QStringLiteral("relay.beginReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), output}});
        qint64 received_ns = -1;
        // The conditions run from left to right: request accepted, receiver's row completed, stamp
        // taken, sender's row completed. The comma operator puts the stamp between the two waits,
        // which gives the gap between the rows printed below.
        if (!begun.result.value(u"ok").toBool() || !completed(receiver, received_before)
            || (received_ns = steady_ns(), !completed(sender, sent_before))) {
            std::fprintf(stderr, "run %d: the transfer did not complete\n", index);
            return 1;
        }
        const qint64 ended_ns = steady_ns();
        // The file must have been seen, and no later than the receiver's completed row. A missed
        // notice would otherwise give a false rate.
        if (placed_ns < 0 || placed_ns > received_ns) {
            std::fprintf(stderr, "run %d: the received file's arrival was not seen\n", index);
            return 1;
        }
        // Two spans from one start. With 1024 MiB in place after 2.0 s and both rows seen after
        // 2.2 s, the rates are 512.0 and 465.5 MiB/s.
        const double seconds = double(placed_ns - began_ns) / 1e9;
        const double row_seconds = double(ended_ns - began_ns) / 1e9;
        // Read before the digest check below, because that check hashes the whole file in this
        // process and would be charged to the service.
        const ProcessCounts sender_after = process_counts(sender_pid);
        const ProcessCounts receiver_after = process_counts(receiver_pid);
        const ProcessCounts service_after = process_counts(QCoreApplication::applicationPid());
        const double sender_user = sender_after.user - sender_before.user;
        const double sender_system = sender_after.system - sender_before.system;
        const double receiver_user = receiver_after.user - receiver_before.user;
        const double receiver_system = receiver_after.system - receiver_before.system;
        if (sha256_of(output) != digest) {
            std::fprintf(stderr, "run %d: the received file differs\n", index);
            return 1;
        }
        // Removed before scp runs, so that the received files do not pile up in the folder.
        QFile::remove(output);
        const qint64 sender_run_peak = status_bytes(sender_pid, "VmHWM:");
        const qint64 receiver_run_peak = status_bytes(receiver_pid, "VmHWM:");
        sender_peak = std::max(sender_peak, sender_run_peak);
        receiver_peak = std::max(receiver_peak, receiver_run_peak);
        rates.push_back(double(size) / double(kMiB) / seconds);
        row_rates.push_back(double(size) / double(kMiB) / row_seconds);
        // CPU seconds for one GiB, so that sizes can be compared: 1.2 s user and 0.6 s system for
        // 512 MiB give 1.8 / 0.5 = 3.6.
        receiver_cpu.push_back((receiver_user + receiver_system) / gib);
        std::printf("run %d: %.1f MiB/s, peak RSS sender %.1f MiB, receiver %.1f MiB\n", index, rates.back(),
                    double(sender_run_peak) / kMiB, double(receiver_run_peak) / kMiB);
        std::printf("  CPU s/GiB: sender agent %.2f (user %.2f, system %.2f), receiver agent %.2f (user %.2f, system "
                    "%.2f); minor faults a GiB: sender %.0f, receiver %.0f\n",
                    (sender_user + sender_system) / gib, sender_user / gib, sender_system / gib, receiver_cpu.back(),
                    receiver_user / gib, receiver_system / gib,
                    double(sender_after.minor_faults - sender_before.minor_faults) / gib,
                    double(receiver_after.minor_faults - receiver_before.minor_faults) / gib);
        // The service lives in this process (beside the benchmark's own waiting): a cold broker
        // shows here, not in the agents.
        std::printf("  the service (this process) %.2f CPU-s/GiB, minor faults a GiB %.0f\n",
                    (service_after.user + service_after.system - service_before.user - service_before.system) / gib,
                    double(service_after.minor_faults - service_before.minor_faults) / gib);
        std::printf("  %s; both rows seen completed %.2f s after the file was in place (%.1f MiB/s), the "
                    "receiver's %.2f s before the sender's\n",
                    qPrintable(phase_line(receiver.fixture().log_bytes(), began_ns, placed_ns)),
                    double(ended_ns - placed_ns) / 1e9, row_rates.back(), double(ended_ns - received_ns) / 1e9);
        // This ratio is only printed for the reader; the first run is judged after the loop by
        // judge_first_run.
        if (index == 1)
            std::printf("  first run: %.1f MiB/s\n", rates.back());
        else
            std::printf("  first run %.1f MiB/s against this one: %.2f (goal at least 0.9)\n", rates.front(),
                        rates.front() / rates.back());
        if (scp.ready()) {
            const double scp_seconds = scp.copy(source);
            // A time that is not positive means that the copy failed. The run keeps its own
            // figure, and the median of scp is taken over fewer copies.
            if (scp_seconds > 0) {
                scp_rates.push_back(double(size) / double(kMiB) / scp_seconds);
                std::printf("  scp (AES-256-GCM, loopback) %.1f MiB/s, agents / scp %.2f\n", scp_rates.back(),
                            rates.back() / scp_rates.back());
            } else {
                std::fprintf(stderr, "run %d: scp failed\n", index);
            }
        }
    }
    // Written while both agents still run, so what they log while stopping is not in these copies.
    if (parser.isSet(logs_option)) {
        const QDir logs(parser.value(logs_option));
        for (const auto &[name, agent] : {std::pair{QStringLiteral("sender.log"), &sender},
                                          std::pair{QStringLiteral("receiver.log"), &receiver}}) {
            QFile out(logs.filePath(name));
            if (out.open(QIODevice::WriteOnly))
                out.write(agent->fixture().log_bytes());
        }
    }
    if (!sender.stop(&error) || !receiver.stop(&error))
        std::fprintf(stderr, "%s\n", qPrintable(error));

    // Run after the agents were asked to stop, so that they do not compete with it for the disk
    // and the processor. Its figure is shown for comparison and does not enter the goals.
    const std::optional<double> transport = transport_figure(source, work.path());
    const double agents = median(rates);
    std::printf("agents: median %.1f MiB/s over %d runs of %lld MiB to the file in place; %.1f MiB/s to both rows "
                "seen completed\n",
                agents, runs, size / kMiB, median(row_rates));
    std::printf("RSS sender: idle %.1f MiB, peak %.1f MiB (+%.1f); receiver: idle %.1f MiB, peak %.1f MiB (+%.1f)\n",
                double(sender_idle) / kMiB, double(sender_peak) / kMiB, double(sender_peak - sender_idle) / kMiB,
                double(receiver_idle) / kMiB, double(receiver_peak) / kMiB,
                double(receiver_peak - receiver_idle) / kMiB);
    if (transport)
        std::printf("transport (relay_transfer_benchmark, same file): %.1f MiB/s; agents/transport %.2f\n", *transport,
                    agents / *transport);
    else
        std::printf("transport (relay_transfer_benchmark, same file): failed\n");
    // Starts as met, and a judge that returns no value leaves it unchanged. That is why the first
    // judge may assign its result directly, while the second has to combine its own with it.
    bool all_goals = true;
    if (const std::optional<bool> met = judge_first_run("", "receiver agent", rates, receiver_cpu))
        all_goals = *met;
    if (const std::optional<bool> met = judge_against_scp("agents", agents, scp_rates))
        all_goals = all_goals && *met;
    if (!scp_rates.empty())
        std::printf("to both rows seen completed (not judged): %.1f MiB/s, agents / scp %.2f\n", median(row_rates),
                    median(row_rates) / median(scp_rates));
    std::printf("goals %s\n", verdict(all_goals));
    QStringList raw;
    for (const double rate : rates)
        raw << QString::number(rate, 'f', 1);
    // One line for scripts in the same eight columns as the transport benchmark's line: lowest,
    // median and highest rate, number of runs, then the rates in run order.
    std::printf("relay_agents\tthroughput\tMiB/s\t%.1f\t%.1f\t%.1f\t%zu\t%s\n",
                *std::min_element(rates.begin(), rates.end()), agents, *std::max_element(rates.begin(), rates.end()),
                rates.size(), qPrintable(raw.join(u',')));
    // Status 3 tells a missed goal apart from a failed run, as relay_transfer_benchmark does.
    return all_goals ? 0 : 3;
}
