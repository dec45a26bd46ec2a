// A file sent cloud-backed from one real agent and received from its link by another, driven over
// IPC as the window drives them, the devservice a process of its own with its object store on
// disk; beside cloud_transfer_benchmark's transport-level figures on the same file in the same run,
// one transport run after each agents' run (the agents idle meanwhile) so a drift of the machine
// over the invocation lands on both sides alike, and every run of either starts from a synced disk.
// Each agent's processor time a GiB over its own side is judged too (the other one idles then).
// Usage (the agents need a Secret Service):
//   tests/support/with_test_keyring.sh build/bench/cloud_agents_benchmark [--size MiB] [--runs n]
//     [--compare-size MiB] [--folder dir]
// VF_KEEP_AGENT_LOGS=<folder> keeps both agents' logs. Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed.

#include "support/relay_agent_process.h"

#include "bench_cloud_crypto_cost.h"
#include "bench_peer_process.h"
#include "bench_process_memory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace {

using vf::bench::Child;
using vf::bench::cpu_seconds;
using vf::bench::reset_peak;
using vf::bench::sha256_of;
using vf::bench::status_bytes;
using vf::bench::verdict;

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

constexpr qint64 kMiB = 1024 * 1024;
// One hour, 3600000 ms. It bounds each single wait, for an agent's transfer or for the transport's
// process, and not the invocation as a whole.
constexpr int kWaitMs = 60 * 60 * 1000;
const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("correct horse battery");
// A send's parent row is this prefix followed by the transfer id, and the receiving row is the
// other prefix with the same id: "relay:cloud-parent:abc" on the sender is
// "relay:cloud-receive-parent:abc" on the receiver. run_once() relies on that to know which row to
// watch.
const QString kSendParent = QStringLiteral("relay:cloud-parent:");
const QString kReceiveParent = QStringLiteral("relay:cloud-receive-parent:");

// Sorts a copy, so the caller's values stay in run order for tab_line(). {3, 1, 2} gives 2, {1, 2,
// 3, 4} gives 2.5 and an empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / double(kMiB), 'f', 1);
}

// Posts and waits in a local event loop, so callers can go step by step. The answer is the HTTP
// status, or 0 when no HTTP reply came, which matches none of the statuses that main() expects.
int post_json(const QUrl &base, const QString &path, const QJsonObject &body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(base.resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that is finished already will not emit its signal again, and the loop would then
    // wait without end.
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

bool write_random_file(const QString &path, qint64 size)
{
    QFile file(path);
    if (size <= 0 || !file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(kMiB), Qt::Uninitialized);
    // Each block is filled anew, so the file does not repeat itself. The last pass writes what is
    // left: 1.5 MiB is one full block and then 524288 bytes.
    for (qint64 written = 0; written < size; written += kMiB) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 length = std::min<qint64>(kMiB, size - written);
        if (file.write(block.constData(), length) != length)
            return false;
    }
    // Hands the data to the operating system; getting it onto the disk is left to settle_disk()
    // before the measured run.
    return file.flush();
}

QJsonObject agent_config(const QUrl &api)
{
    const QString url = api.toString();
    return {{QStringLiteral("bootstrap_app_base_url"), url},
            {QStringLiteral("bootstrap_api_base_url"), url},
            {QStringLiteral("allow_local_http"), true},
            {QStringLiteral("verticals"), QJsonArray{QJsonObject{{QStringLiteral("code"), QStringLiteral("EU")},
                                                                 {QStringLiteral("display_name"), QStringLiteral("EU")},
                                                                 {QStringLiteral("app_base_url"), url},
                                                                 {QStringLiteral("api_base_url"), url}}}}};
}

// Writeback of what earlier runs left dirty (the source, the service's objects, the transport's and
// curl's copies) must not land inside the next measured run of either side: each starts synced.
void settle_disk()
{
    ::sync();
}

// Taken before a send, so that the row the send adds can be told from the rows of earlier runs.
QSet<QString> queue_ids(const RelayAgentProcess &agent)
{
    QSet<QString> ids;
    for (const DesktopTransferQueueRecord &row : agent.stored_relay_rows())
        ids.insert(row.queue_id);
    return ids;
}

// The state of `queue_id`'s row in the newest snapshot; empty while it is not listed.
QString snapshot_state(const RelayAgentProcess &agent, const QString &queue_id)
{
    for (const QJsonValue &transfer : agent.transfers()) {
        if (transfer[u"queue_id"].toString() == queue_id)
            return transfer[u"state"].toString();
    }
    return {};
}

bool wait_completed(RelayAgentProcess &agent, const QString &queue_id)
{
    // A fresh snapshot first: the agent may have finished while the other one was watched.
    (void)agent.request(QStringLiteral("agent.snapshot"));
    // A failed transfer or an agent that has exited ends the wait as well, instead of holding it
    // for the full hour. The state is therefore looked at once more afterwards, and "completed"
    // alone counts as success.
    return agent.wait_for([&] {
        const QString state = snapshot_state(agent, queue_id);
        return state == u"completed" || state == u"failed" || !agent.running();
    }, kWaitMs) && snapshot_state(agent, queue_id) == u"completed";
}

// Secret Service write time per checkpoint, from the agents' performance records, which total
// each job's save time and count its saves.
struct CheckpointTimes
{
    std::vector<double> send_ms;
    std::vector<double> receive_ms;
};

// Reads one agent's log and gives the mean save time of each job, in milliseconds. A log that
// cannot be opened gives empty lists, which print as a median of 0 over 0 jobs and are left out of
// the tab lines.
CheckpointTimes checkpoint_times(const QString &log_file)
{
    CheckpointTimes times;
    QFile file(log_file);
    if (!file.open(QIODevice::ReadOnly))
        return times;
    // Stages add up over a job's run: its last record holds the totals.
    std::map<std::pair<QString, int>, QJsonObject> last;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype at = line.indexOf("vorlenfile.cloud.performance {");
        if (at < 0)
            continue;
        // Cuts from the first brace after the marker to the last brace of the line, so a prefix or
        // suffix added by the logger does not reach the JSON parser.
        const QByteArray json = line.mid(line.indexOf('{', at), line.lastIndexOf('}') - line.indexOf('{', at) + 1);
        const QJsonObject record = QJsonDocument::fromJson(json).object();
        // Jobs are told apart by direction and run number, and a later record replaces an earlier
        // one of the same job.
        if (record.contains(QStringLiteral("checkpoint_ms")))
            last[{record.value(u"direction").toString(), record.value(u"run").toInt()}] = record;
    }
    for (const auto &[key, record] : last) {
        // A job that saved nothing has no mean and is skipped, which also avoids a division by
        // zero. 120 ms over 4 saves counts as 30 ms.
        const double saves = record.value(u"checkpoint_saves").toDouble();
        if (saves <= 0)
            continue;
        const double per_save = record.value(u"checkpoint_ms").toDouble() / saves;
        (key.first == u"send" ? times.send_ms : times.receive_ms).push_back(per_save);
    }
    return times;
}

struct Transport
{
    double send = 0;
    double receive = 0;
    // -1 means not reported yet. A growth of 0 is a real figure, so 0 could not serve as that
    // mark.
    qint64 sender_growth = -1;
    qint64 receiver_growth = -1;
};

// One cloud_transfer_benchmark run on the same file (it syncs the disk before its run too): its
// throughputs and growths.
std::optional<Transport> transport_figures(const QString &source, const QString &folder)
{
    QProcess process;
    // Standard error passes through to the terminal, while standard output is held back for the
    // parsing below.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(VF_CLOUD_TRANSFER_BENCHMARK),
                  {QStringLiteral("--file"), source, QStringLiteral("--folder"), folder, QStringLiteral("--runs"),
                   QStringLiteral("1")});
    // Exit code 3 says only that the transport missed its own goals: its figures stand.
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit
        || (process.exitCode() != 0 && process.exitCode() != 3))
        return std::nullopt;
    Transport transport;
    // Matches an indented line such as "  sender RSS: ... peak growth +12.5 MiB", from which 12.5
    // becomes 13107200 bytes.
    static const QRegularExpression growth(QStringLiteral(R"(^\s+(sender|receiver) RSS: .*peak growth \+([0-9.]+) MiB)"));
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        // The throughput is the fifth of eight tab-separated columns. The two labels and the
        // column count are checked first, so a reworded or shortened line leaves the figure at 0
        // and the run is refused below.
        const QList<QByteArray> columns = line.split('\t');
        if (columns.size() == 8 && columns[0] == "cloud" && columns[1] == "send_throughput")
            transport.send = columns[4].toDouble();
        if (columns.size() == 8 && columns[0] == "cloud" && columns[1] == "receive_throughput")
            transport.receive = columns[4].toDouble();
        const QRegularExpressionMatch match = growth.match(QString::fromUtf8(line));
        // A line that does not match picks the receiver's slot, so hasMatch() has to be tested
        // before the slot is written. The first growth found for a side is kept.
        qint64 &slot = match.captured(1) == u"sender" ? transport.sender_growth : transport.receiver_growth;
        if (match.hasMatch() && slot < 0)
            slot = qint64(match.captured(2).toDouble() * double(kMiB));
    }
    // All four figures are needed: a missing throughput would make the agents' ratio a division by
    // zero, and a missing growth would shift the memory limit.
    if (transport.send <= 0 || transport.receive <= 0 || transport.sender_growth < 0 || transport.receiver_growth < 0)
        return std::nullopt;
    return transport;
}

struct AgentRun
{
    double upload = 0;
    double download = 0;
    qint64 sender_peak = 0;
    qint64 receiver_peak = 0;
    // Each agent's processor seconds a GiB over its own side of the transfer; the other agent
    // idles meanwhile.
    double sender_cpu = -1;
    double receiver_cpu = -1;
    // The receiver's share by thread name over the download, in CPU-s a GiB; threads that ended
    // meanwhile count under "ended threads".
    std::map<QString, double> receiver_threads;
};

// Thread names as the kernel keeps them, folded so that a pool's threads count as one.
QString thread_group(const QString &name)
{
    return name.startsWith(u"Thread (pooled") ? QStringLiteral("pool") : name;
}

// Does one upload and then one download of the same file and measures each agent over its own
// half. On failure it fills `error`, which must not be null, and returns nullopt. `index` names
// the share and the receiving folder, so it has to differ between calls.
std::optional<AgentRun> run_once(RelayAgentProcess &sender, RelayAgentProcess &receiver, const QString &source,
                                 const QString &folder, int index, QString *error)
{
    const qint64 sender_pid = sender.fixture().pid();
    const qint64 receiver_pid = receiver.fixture().pid();
    // Disk first, then the peaks: the high-water marks read later should cover this run and
    // nothing before it.
    settle_disk();
    reset_peak(sender_pid);
    reset_peak(receiver_pid);
    const QSet<QString> sent_before = queue_ids(sender);
    const QFileInfo info(source);
    const double size_mib = double(info.size()) / double(kMiB);
    const QJsonObject file{{QStringLiteral("local_path"), source},
                           {QStringLiteral("display_name"), info.fileName()},
                           {QStringLiteral("size"), info.size()},
                           {QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch()}};
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{file}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("friendly_name"), QStringLiteral("Bench %1").arg(index)}});
    // Processor time and clock start once the request has been answered, so what the agent does
    // before its answer is in neither figure. The download below is measured the same way.
    const double sender_cpu_before = cpu_seconds(sender_pid);
    QElapsedTimer upload;
    upload.start();
    // `valid` and `ok` speak for the call itself, and the `ok` inside the result for the send,
    // which can be refused although the call went through.
    if (!sent.valid || !sent.ok || !sent.result.value(u"ok").toBool()) {
        *error = QStringLiteral("the send was refused: %1").arg(sent.result.value(u"relay")[u"error"].toString());
        return std::nullopt;
    }
    QString parent;
    // The row is found by its prefix and by being absent from the earlier set, as older sends
    // leave rows with the same prefix behind.
    for (const DesktopTransferQueueRecord &row : sender.stored_relay_rows()) {
        if (row.queue_id.startsWith(kSendParent) && !sent_before.contains(row.queue_id))
            parent = row.queue_id;
    }
    if (parent.isEmpty() || !wait_completed(sender, parent)) {
        *error = QStringLiteral("the upload did not complete");
        return std::nullopt;
    }
    AgentRun run;
    // 1024 MiB in 4 s gives 256 MiB/s.
    run.upload = size_mib / (double(upload.nsecsElapsed()) / 1e9);
    // Scales processor time to one GiB: a 512 MiB file is 0.5, so 1 CPU-second spent on it is
    // reported as 2.
    const double gib = size_mib / 1024.0;
    // A negative first reading marks the figure as not measured, and -1 is kept so that main()
    // does not take it for a very cheap run.
    run.sender_cpu = sender_cpu_before < 0 ? -1 : (cpu_seconds(sender_pid) - sender_cpu_before) / gib;
    // VmHWM is the kernel's high-water mark of resident memory since the reset above. It is read
    // before the download starts, so it covers the upload alone.
    run.sender_peak = status_bytes(sender_pid, "VmHWM:");
    // The link is taken from the sender's snapshot, which the wait for completion has just brought
    // up to date. If it is missing there, the run fails below.
    QString link;
    for (const QJsonValue &transfer : sender.transfers()) {
        if (transfer[u"queue_id"].toString() == parent)
            link = transfer[u"share_url"].toString();
    }
    const QString transfer_id = parent.mid(kSendParent.size());

    // The received file keeps the source's name, so each run needs a folder of its own; the
    // comparison after the download looks for that name in it.
    const QString into = QDir(folder).filePath(QStringLiteral("received-%1").arg(index));
    if (link.isEmpty() || !QDir().mkpath(into)) {
        *error = QStringLiteral("no link, or no folder to receive into");
        return std::nullopt;
    }
    const ipc::RpcResponse begun = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into}});
    const double receiver_cpu_before = cpu_seconds(receiver_pid);
    // Thread times are running totals since each thread began, so a reading is needed on both
    // sides of the download.
    const std::map<QString, double> threads_before = vf::bench::cpu_seconds_by_thread_name(receiver_pid);
    QElapsedTimer download;
    download.start();
    // The waiting is reached after the receiver has accepted the link; a refusal ends the run at
    // once with the receiver's own error text.
    if (!begun.valid || !begun.ok || !begun.result.value(u"ok").toBool()
        || !wait_completed(receiver, kReceiveParent + transfer_id)) {
        *error = QStringLiteral("the download did not complete: %1")
                     .arg(begun.result.value(u"relay")[u"receive_error"].toString());
        return std::nullopt;
    }
    run.download = size_mib / (double(download.nsecsElapsed()) / 1e9);
    run.receiver_cpu = receiver_cpu_before < 0 ? -1 : (cpu_seconds(receiver_pid) - receiver_cpu_before) / gib;
    {
        double named = 0;
        for (const auto &[name, seconds] : vf::bench::cpu_seconds_by_thread_name(receiver_pid)) {
            const auto before = threads_before.find(name);
            // A name that was not there before starts from 0, so all of its time belongs to the
            // download. Names that fold into one group are added up.
            const double used = (seconds - (before == threads_before.end() ? 0 : before->second)) / gib;
            run.receiver_threads[thread_group(name)] += used;
            named += used;
        }
        // What the process used beyond its listed threads is put down to threads that ended: a
        // total of 2.0 with 1.7 under names leaves 0.3. Without a process total there is nothing
        // to subtract from, and the entry is left out.
        if (run.receiver_cpu >= 0)
            run.receiver_threads[QStringLiteral("ended threads")] = run.receiver_cpu - named;
    }
    run.receiver_peak = status_bytes(receiver_pid, "VmHWM:");
    // Only after the clocks stopped: a wrong file makes the run a failure, never a figure.
    const bool same = sha256_of(QDir(into).filePath(info.fileName())) == sha256_of(source);
    // Removed whether or not the files match, so that copies do not pile up on the disk over the
    // runs.
    QDir(into).removeRecursively();
    if (!same) {
        *error = QStringLiteral("the received file differs from the source");
        return std::nullopt;
    }
    return run;
}

// With VF_KEEP_AGENT_LOGS set, each agent's log folder is copied under it (a fresh folder per
// invocation) so one run's timeline can be lined up against the transport's afterwards.
void keep_agent_logs(const std::vector<RelayAgentProcess *> &agents)
{
    const QString base = qEnvironmentVariable("VF_KEEP_AGENT_LOGS");
    if (base.isEmpty())
        return;
    // The template gives each invocation a new folder, and auto-removal is switched off, as the
    // logs are meant to outlive the process.
    QTemporaryDir kept(QDir(base).filePath(QStringLiteral("cloud-agents-logs-XXXXXX")));
    kept.setAutoRemove(false);
    if (!kept.isValid()) {
        std::fprintf(stderr, "could not keep the agents' logs under %s\n", qPrintable(base));
        return;
    }
    for (RelayAgentProcess *agent : agents) {
        const QDir from(agent->fixture().log_dir());
        const QDir to(kept.filePath(agent->profile()));
        bool copied = to.mkpath(QStringLiteral("."));
        // The copy stands before `&& copied`, so the remaining files are still tried after one has
        // failed, and the message at the end tells whether all went through.
        for (const QString &name : from.entryList(QDir::Files, QDir::Name))
            copied = QFile::copy(from.filePath(name), to.filePath(name)) && copied;
        std::fprintf(stderr, "%s the agent logs in %s\n", copied ? "kept" : "could not keep every one of",
                     qPrintable(to.path()));
    }
}

// Prints one line of eight tab-separated columns for scripts: program, figure, unit, lowest,
// median, highest, number of values and the values in run order. {4, 1, 2} ends in 1.00, 2.00,
// 4.00, 3 and "4.00,1.00,2.00". An empty list prints nothing, since min_element would have no
// element to point to.
void tab_line(const char *figure, const char *unit, const std::vector<double> &values)
{
    if (values.empty())
        return;
    QStringList raw;
    for (const double value : values)
        raw << QString::number(value, 'f', 2);
    std::printf("cloud_agents\t%s\t%s\t%.2f\t%.2f\t%.2f\t%zu\t%s\n", figure, unit,
                *std::min_element(values.begin(), values.end()), median(values),
                *std::max_element(values.begin(), values.end()), values.size(), qPrintable(raw.join(u',')));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Two real agents' cloud transfer against the transport alone."));
    parser.addHelpOption();
    const QCommandLineOption size_option(QStringLiteral("size"), QStringLiteral("File size in MiB."),
                                         QStringLiteral("MiB"), QStringLiteral("1024"));
    const QCommandLineOption runs_option(QStringLiteral("runs"), QStringLiteral("Runs."), QStringLiteral("n"),
                                         QStringLiteral("3"));
    const QCommandLineOption compare_option(
        QStringLiteral("compare-size"),
        QStringLiteral("Adds one run of this many MiB whose peaks must stay within 16 MiB (4096 for the goal)."),
        QStringLiteral("MiB"));
    const QCommandLineOption folder_option(QStringLiteral("folder"), QStringLiteral("Where the files go."),
                                           QStringLiteral("path"), QDir::tempPath());
    parser.addOptions({size_option, runs_option, compare_option, folder_option});
    parser.process(app);
    const qint64 size = parser.value(size_option).toLongLong() * kMiB;
    // Zero, a negative number or text that is no number becomes one run, so the medians and the
    // transport's figures exist after the loop.
    const int runs = std::max(1, parser.value(runs_option).toInt());
    // Without the option the text is empty and this is 0, which later means no comparison run. An
    // option that was given but comes to 0 or less is refused below.
    const qint64 compare_size = parser.value(compare_option).toLongLong() * kMiB;
    // Holds the source, the service's data and the received files, and is deleted with them on
    // return. It is declared before the service and the agents, so it is destroyed after them.
    QTemporaryDir work(QDir(parser.value(folder_option)).filePath(QStringLiteral("cloud-agents-XXXXXX")));
    if (size <= 0 || (parser.isSet(compare_option) && compare_size <= 0) || !work.isValid()) {
        std::fprintf(stderr, "bad size or folder\n");
        return 2;
    }
    const QString source = work.filePath(QStringLiteral("source.bin"));
    // The digest is read once here so that an unreadable source shows up before any transfer,
    // rather than in the comparison at the end of a run.
    if (!write_random_file(source, size) || sha256_of(source).isEmpty()) {
        std::fprintf(stderr, "could not write the source file\n");
        return 1;
    }

    // Every check of the service stays on: the agents meet it as they meet the real one.
    Child service(QStringLiteral(VF_DEVSERVICE),
                  {QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--cloud-objects"),
                   work.filePath(QStringLiteral("objects")), QStringLiteral("--data-dir"),
                   work.filePath(QStringLiteral("data"))},
                  work.filePath(QStringLiteral("devservice.err")));
    QUrl api;
    // The service announces its address as a line of three words, "region EU <url>", and then
    // "ready". The wait also ends when the process exits, and the address is then usually still
    // invalid, which the next check catches.
    vf::bench::wait_for([&] {
        service.read();
        const QByteArray lines = service.raw_lines();
        for (const QByteArray &line : lines.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3 && words.at(0) == "region")
                api = QUrl(QString::fromUtf8(words.at(2)));
        }
        return lines.contains("ready\n") || !service.running();
    }, 30000);
    // The conditions are evaluated in order and stop at the first failure: the account has to
    // exist (201) before its cloud options can be set (200).
    if (!api.isValid()
        || post_json(api, QStringLiteral("/__dev/accounts"),
                     {{QStringLiteral("username"), kUser}, {QStringLiteral("email"), kUser + QStringLiteral("@example.test")},
                      {QStringLiteral("password"), kPassword}}) != 201
        || post_json(api, QStringLiteral("/__dev/cloud/options"),
                     {{QStringLiteral("username"), kUser},
                      {QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}}) != 200) {
        std::fprintf(stderr, "the devservice did not start or refused the account\n");
        return 1;
    }

    const QJsonObject config = agent_config(api);
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), config);
    RelayAgentProcess receiver(QStringLiteral("cloud-receiver"), config);
    // The checkpoints' write times come from the agents' own performance records.
    for (RelayAgentProcess *agent : {&sender, &receiver})
        agent->fixture().set_environment_value(QStringLiteral("QT_LOGGING_RULES"),
                                               QStringLiteral("vorlenfile.cloud.performance.info=true"));
    QString error;
    // The logging rule above has to be in the environment before this, because a process gets its
    // environment when it starts.
    if (!sender.start(&error) || !receiver.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    if (post_json(api, QStringLiteral("/__dev/desktop-challenges/verify-next"), {{QStringLiteral("region"), QStringLiteral("EU")}}) != 200) {
        std::fprintf(stderr, "the devservice refused the challenge switch\n");
        return 1;
    }
    // The sender alone signs in. The receiver works from the link and an output folder.
    const ipc::RpcResponse signed_in = sender.request(
        QStringLiteral("auth.startSignIn"),
        {{QStringLiteral("identifier"), kUser}, {QStringLiteral("password"), kPassword}, {QStringLiteral("remember_me"), true}});
    // Asked for with `force` and checked here, so that missing limits stop the benchmark before
    // the first send instead of appearing as a failed run.
    const ipc::RpcResponse limits = sender.request(
        QStringLiteral("relay.refreshProductContext"),
        {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
    if (signed_in.result.value(u"auth")[u"state"].toString() != u"signed_in" || !limits.result.value(u"ok").toBool()) {
        std::fprintf(stderr, "the sign-in or the Zazuv limits failed\n");
        return 1;
    }
    // Read after the sign-in and the limits, so the memory these took counts as idle and not as
    // growth caused by a transfer.
    const qint64 sender_idle = status_bytes(sender.fixture().pid(), "VmRSS:");
    const qint64 receiver_idle = status_bytes(receiver.fixture().pid(), "VmRSS:");

    std::vector<double> uploads;
    std::vector<double> downloads;
    std::vector<double> sender_cpus;
    std::vector<double> receiver_cpus;
    std::vector<double> transport_sends;
    std::vector<double> transport_receives;
    // The transport's growths are its first run's, as they were when it ran as one batch.
    std::optional<Transport> transport;
    qint64 sender_peak = 0;
    qint64 receiver_peak = 0;
    for (int index = 1; index <= runs; ++index) {
        const std::optional<AgentRun> run = run_once(sender, receiver, source, work.path(), index, &error);
        if (!run) {
            std::fprintf(stderr, "run %d: %s\n", index, qPrintable(error));
            return 1;
        }
        uploads.push_back(run->upload);
        downloads.push_back(run->download);
        sender_cpus.push_back(run->sender_cpu);
        receiver_cpus.push_back(run->receiver_cpu);
        // Memory is judged by the worst run, while speed and processor time are judged by their
        // medians.
        sender_peak = std::max(sender_peak, run->sender_peak);
        receiver_peak = std::max(receiver_peak, run->receiver_peak);
        std::printf("run %d: upload %.1f MiB/s, download %.1f MiB/s, peak RSS sender %s MiB, receiver %s MiB, "
                    "CPU-s/GiB sender agent %.2f, receiver agent %.2f\n",
                    index, run->upload, run->download, qPrintable(mib(run->sender_peak)),
                    qPrintable(mib(run->receiver_peak)), run->sender_cpu, run->receiver_cpu);
        QStringList split;
        for (const auto &[name, share] : run->receiver_threads) {
            // Shares under 0.01 CPU-s a GiB are left out of the printed line to keep it readable;
            // they stay in the run's own figures.
            if (share >= 0.01)
                split << QStringLiteral("%1 %2").arg(name).arg(share, 0, 'f', 2);
        }
        std::printf("run %d: receiver agent CPU-s/GiB by thread: %s\n", index, qPrintable(split.join(u", ")));
        std::fflush(stdout);
        // The transport alone on the same bytes right after, with both agents idle.
        const std::optional<Transport> alone = transport_figures(source, work.path());
        // A missing transport figure ends the benchmark, because without one for each run the two
        // medians would rest on different numbers of runs.
        if (!alone) {
            std::printf("transport (cloud_transfer_benchmark, same file), run %d: failed\n", index);
            return 1;
        }
        if (!transport)
            transport = alone;
        transport_sends.push_back(alone->send);
        transport_receives.push_back(alone->receive);
        std::printf("run %d: transport send %.1f MiB/s, receive %.1f MiB/s\n", index, alone->send,
                    alone->receive);
        std::fflush(stdout);
    }
    // The throughputs are replaced by the medians over all runs, while the growths stay those of
    // the first run. The dereference holds because at least one run took place and each one stored
    // a result or returned.
    transport->send = median(transport_sends);
    transport->receive = median(transport_receives);
    std::optional<AgentRun> compared;
    if (compare_size > 0) {
        const QString larger = work.filePath(QStringLiteral("compare.bin"));
        if (!write_random_file(larger, compare_size)) {
            std::fprintf(stderr, "could not write the comparison file\n");
            return 1;
        }
        // Goes through the same two agents, whose peaks run_once() resets first. The result is
        // kept apart from the lists above, so a larger file does not move the medians.
        compared = run_once(sender, receiver, larger, work.path(), runs + 1, &error);
        QFile::remove(larger);
        if (!compared) {
            std::fprintf(stderr, "the %s MiB run: %s\n", qPrintable(mib(compare_size)), qPrintable(error));
            return 1;
        }
        std::printf("compare run (%s MiB): upload %.1f MiB/s, download %.1f MiB/s, peak RSS sender %s MiB, "
                    "receiver %s MiB\n",
                    qPrintable(mib(compare_size)), compared->upload, compared->download,
                    qPrintable(mib(compared->sender_peak)), qPrintable(mib(compared->receiver_peak)));
    }
    // The send times come from the sender's log and the receive times from the receiver's;
    // whatever the sender's log holds for receiving is replaced. The jobs of the comparison run
    // are in these logs too.
    const CheckpointTimes checkpoints = [&] {
        CheckpointTimes all = checkpoint_times(sender.fixture().log_file());
        all.receive_ms = checkpoint_times(receiver.fixture().log_file()).receive_ms;
        return all;
    }();
    // A poor stop is reported but does not change the exit status, as the measurements are
    // complete by now. The second agent is stopped just when the first one stopped well.
    if (!sender.stop(&error) || !receiver.stop(&error))
        std::fprintf(stderr, "%s\n", qPrintable(error));
    keep_agent_logs({&sender, &receiver});
    service.process().terminate();
    service.process().waitForFinished(30000);

    const double upload = median(uploads);
    const double download = median(downloads);
    // Measured after the runs, with every other process of this benchmark gone.
    const vf::bench::CryptoCost floor = vf::bench::crypto_cost_per_gib();
    std::printf("agents: %d runs of %lld MiB, confirmed mode, funding free_account\n", runs, size / kMiB);
    std::printf("RSS sender: idle %s MiB, peak %s MiB (+%s); receiver: idle %s MiB, peak %s MiB (+%s)\n",
                qPrintable(mib(sender_idle)), qPrintable(mib(sender_peak)), qPrintable(mib(sender_peak - sender_idle)),
                qPrintable(mib(receiver_idle)), qPrintable(mib(receiver_peak)),
                qPrintable(mib(receiver_peak - receiver_idle)));
    std::printf("Secret Service write per checkpoint: sender median %.1f ms (%zu jobs), receiver median %.1f ms "
                "(%zu jobs)\n",
                median(checkpoints.send_ms), checkpoints.send_ms.size(), median(checkpoints.receive_ms),
                checkpoints.receive_ms.size());
    // Both bounds have to hold. With the transport at 200 MiB/s the agents need 170; with it at
    // 160 the share would be 136, and the floor of 150 decides.
    const bool upload_met = upload >= 0.85 * transport->send && upload >= 150;
    const bool download_met = download >= 0.85 * transport->receive && download >= 150;
    const qint64 sender_growth = sender_peak - sender_idle;
    const qint64 receiver_growth = receiver_peak - receiver_idle;
    // Growth is compared and not the peak, since an agent holds more when idle than a bare
    // transport may. An agent going from 100 to 300 MiB grew by 200, which passes if the transport
    // grew by at least 136.
    const bool sender_memory = sender_growth <= transport->sender_growth + 64 * kMiB;
    const bool receiver_memory = receiver_growth <= transport->receiver_growth + 64 * kMiB;
    std::printf("%-10s %12s %12s %7s  %s\n", "figure", "agents", "transport", "ratio", "goal");
    std::printf("%-10s %8.1f MiB/s %6.1f MiB/s %7.2f  >= 0.85 and >= 150 MiB/s: %s\n", "upload", upload,
                transport->send, upload / transport->send, verdict(upload_met));
    std::printf("%-10s %8.1f MiB/s %6.1f MiB/s %7.2f  >= 0.85 and >= 150 MiB/s: %s\n", "download", download,
                transport->receive, download / transport->receive, verdict(download_met));
    std::printf("%-10s %8s MiB   +%6s MiB  %7s  growth <= transport's + 64 MiB: %s\n", "sender RSS",
                qPrintable(QStringLiteral("+") + mib(sender_growth)), qPrintable(mib(transport->sender_growth)), "-",
                verdict(sender_memory));
    std::printf("%-10s %8s MiB   +%6s MiB  %7s  growth <= transport's + 64 MiB: %s\n", "recv RSS",
                qPrintable(QStringLiteral("+") + mib(receiver_growth)), qPrintable(mib(transport->receiver_growth)),
                "-", verdict(receiver_memory));
    const double sender_cpu = median(sender_cpus);
    const double receiver_cpu = median(receiver_cpus);
    // The tests against 0 keep a median of -1, meaning not measured, from passing as a low cost.
    const bool cpu_met = sender_cpu >= 0 && receiver_cpu >= 0 && sender_cpu <= 2.5 && receiver_cpu <= 2.5;
    std::printf("%-10s %8.2f / %.2f CPU-s/GiB %14s  sender / receiver agent, each <= 2.5: %s\n", "agent CPU",
                sender_cpu, receiver_cpu, "-", verdict(cpu_met));
    // The protocol's own calls on one thread: the sender seals and hashes its ciphertext once; the
    // receiver opens in place with both digests, segments of one size in groups, and reads the
    // placed output through SHA-512 again, segments side by side as its receipt does.
    std::printf("the encryption and digests a GiB needs on one thread here: seal %.2f, open in place with "
                "both digests (segments in groups, side by side) %.2f, one SHA-512 pass %.2f CPU-s (the receipt's pass, segments side by side, "
                "%.2f), so sender %.2f and receiver %.2f (with the receipt's pass over the placed output)%s\n",
                floor.seal, floor.open_in_place, floor.digest, floor.receipt, floor.side(true), floor.receiving_agent(),
                floor.receiving_agent() > 2.5 ? ": the receiver's need alone is above its goal" : "");
    // What the agents spend beyond the cryptography: 2.0 measured with 1.2 needed leaves 0.8, or
    // 40 %. The result can be negative, as the need is measured separately on one thread. A cost
    // of 0 or less prints 0 % instead of dividing by it.
    std::printf("CPU-s/GiB above them: sender %.2f of %.2f (%.0f %%), receiver %.2f of %.2f (%.0f %%)\n",
                sender_cpu - floor.side(true), sender_cpu,
                sender_cpu > 0 ? 100 * (sender_cpu - floor.side(true)) / sender_cpu : 0.0,
                receiver_cpu - floor.receiving_agent(), receiver_cpu,
                receiver_cpu > 0 ? 100 * (receiver_cpu - floor.receiving_agent()) / receiver_cpu : 0.0);
    bool all = upload_met && download_met && sender_memory && receiver_memory && cpu_met;
    if (compared) {
        // Compares absolute peaks, the larger file's against the highest of the ordinary runs.
        // With 300 MiB there, the larger file may reach 316: memory should not follow the size of
        // the file.
        const bool flat = compared->sender_peak <= sender_peak + 16 * kMiB
                          && compared->receiver_peak <= receiver_peak + 16 * kMiB;
        std::printf("flat memory: at %s MiB peaks sender %s MiB, receiver %s MiB; at %lld MiB %s and %s; "
                    "each within 16 MiB: %s\n",
                    qPrintable(mib(compare_size)), qPrintable(mib(compared->sender_peak)),
                    qPrintable(mib(compared->receiver_peak)), size / kMiB, qPrintable(mib(sender_peak)),
                    qPrintable(mib(receiver_peak)), verdict(flat));
        all = all && flat;
    } else {
        std::printf("flat memory: NOT met (not measured: --compare-size 4096 runs it)\n");
        // An unmeasured goal counts as missed, so an invocation without --compare-size ends with
        // status 3 even if all else passed.
        all = false;
    }
    std::printf("goals %s (set for the 8-core machine)\n", verdict(all));
    tab_line("upload_throughput", "MiB/s", uploads);
    tab_line("download_throughput", "MiB/s", downloads);
    tab_line("sender_agent_cpu", "s/GiB", sender_cpus);
    tab_line("receiver_agent_cpu", "s/GiB", receiver_cpus);
    tab_line("transport_upload_throughput", "MiB/s", transport_sends);
    tab_line("transport_download_throughput", "MiB/s", transport_receives);
    tab_line("checkpoint_write_send", "ms", checkpoints.send_ms);
    tab_line("checkpoint_write_receive", "ms", checkpoints.receive_ms);
    // These two are single values in a list of one, so lowest, median and highest come out the
    // same.
    tab_line("crypto_need_sender", "s/GiB", {floor.side(true)});
    tab_line("crypto_need_receiver", "s/GiB", {floor.receiving_agent()});
    return all ? 0 : 3;
}
