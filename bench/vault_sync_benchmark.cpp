// Vault Sync through the real agent over IPC against an in-process devservice, each measure the
// median of three runs beside a plain tool on the same bytes in the same run:
// (1) the first sync of a folder of --files files of 4 KiB in 100 folders (default 10000), from
//     "vault.sync.enable" to a quiet pass with every transfer it started ended (as the agent's log,
//     read only as it grows, says), beside `cp -r` of the tree
//     and curl filling the block URLs of the same files prepared for upload (8 at a time), and
//     beside what a Secret Service item written and removed per uploaded file would cost
//     (through the agent's store and from a bare bus client, the daemon's own pace), beside the
//     service's floor (each upload's four requests from 8 keep-alive workers), and beside a
//     Syncthing pair on loopback syncing the same tree (syncthing_pair_first_sync.py, a black
//     box, at every size); with the agent's Secret Service calls and processor time per file (in
//     all and by thread) from its log and /proc, and the uploads' own span (the service's first
//     prepare-upload to its last finalize-upload) against the floor;
// (2) the first sync of one random file of 1 GiB (4 GiB more with --large), beside `sha256sum`
//     of it plus curl PUTting its 32 MiB + 16 pieces to a prepared upload's block URLs;
// (3) a pass over --pass-files files already in step (default 100000, and half as many),
//     "vault.sync.now" to the pass's end with its phase lines, beside
//     `find <root> -type f -printf '%s %T@ %i\n'` on the same warm tree.
// Each agent is a fresh process on a fresh account; its resident growth is its high-water mark
// over its idle size just before the timed step.
// Usage: vault_sync_benchmark [--measure 1,2,3] [--files N] [--pass-files N] [--large]
//   [--runs N] [--dir PATH] [--keep-logs PATH]; run it inside tests/support/with_test_keyring.sh.
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "devservice/core/dev_service_host.h"
#include "support/agent_log_tail.h"
#include "support/relay_agent_process.h"
#include "support/test_run_folder.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_agent_log.h"

#include "bench_peer_process.h"
#include "bench_process_memory.h"
#include "bench_upload_floor.h"
#include "bench_vault_upload_plan.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

using namespace vorlen::desktop::vault;
using vf::bench::cpu_seconds;
using vf::bench::thread_cpu_seconds;
using vf::bench::verdict;
using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;

constexpr qint64 kMiB = 1048576;
constexpr qint64 kBlock = 33554432;
constexpr int kFileBytes = 4096;
constexpr int kFolders = 100;
constexpr int kWaitMs = 1800000;
// Goals, judged on an 8-core machine.
constexpr double kManySeconds = 20;
constexpr double kManyPairShare = 0.7;
constexpr int kRequestsPerSmallFile = 4;
// The service's floor: each upload's requests sent by this many keep-alive workers.
constexpr int kFloorWorkers = 8;
constexpr double kManyFloorRatio = 1.5;
constexpr double kManyCpuPerFile = 0.0015;
constexpr qint64 kManyGrowth = 96 * kMiB;
// From 100,000 files on: the whole first sync within four minutes, its growth within 120 MiB.
constexpr int kLargeTreeFiles = 100000;
constexpr double kLargeTreeSeconds = 240;
constexpr qint64 kLargeTreeGrowth = 120 * kMiB;
// And at most this share of the Syncthing pair's time on the same tree.
constexpr double kLargeTreePairShare = 0.6;
constexpr double kLargeRatio = 1.5;
constexpr double kLargeSeconds = 15;
constexpr qint64 kLargeGrowth = 96 * kMiB;
constexpr qint64 kLargeFlatness = 8 * kMiB;
constexpr double kPassSeconds = 2;
constexpr double kPassFindRatio = 10;
constexpr qint64 kPassGrowth = 120 * kMiB;
constexpr double kPassHalfShare = 0.55;
// Secret Service write+remove pairs timed per run: what an item per upload would cost.
constexpr int kKeyringPairs = 200;
// Files per prepare request of the curl set-up.
constexpr std::size_t kPrepareBatchFiles = 1000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

qint64 median_bytes(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void tsv(const char *name, const char *unit, const std::vector<double> &values, const char *kind = "time")
{
    if (values.empty())
        return;
    QStringList raw;
    for (const double v : values)
        raw << QString::number(v, 'f', 3);
    std::printf("%s\t%s\t%s\t%.3f\t%.3f\t%.3f\t%zu\t%s\n", name, kind, unit, *std::min_element(values.begin(), values.end()),
        median(values), *std::max_element(values.begin(), values.end()), values.size(), qPrintable(raw.join(u',')));
}

double mib(qint64 bytes)
{
    return static_cast<double>(bytes) / kMiB;
}

// Every run's growth beside the median the goal is judged on: one agent's history moves it.
void tsv_growth(const QString &name, const std::vector<qint64> &growth)
{
    std::vector<double> values;
    for (const qint64 bytes : growth)
        values.push_back(mib(bytes));
    tsv(qPrintable(name), "MiB", values, "rss_growth");
}

// Processor seconds a file of every run, printed in milliseconds.
void tsv_cpu_ms(const QString &name, const std::vector<double> &seconds_per_file)
{
    std::vector<double> ms;
    for (const double v : seconds_per_file)
        ms.push_back(1000 * v);
    tsv(qPrintable(name), "ms", ms, "cpu");
}

// Seconds a plain tool takes; nothing when it failed.
std::optional<double> run_tool(const QString &program, const QStringList &arguments)
{
    ::sync();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        return std::nullopt;
    }
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// The first sync of `tree` by a Syncthing pair on loopback, in seconds as its script times it
// (unpaused to the receiver's REST API reporting every file); nothing when it failed or this
// machine has no syncthing (`missing`). The script stops the pair itself, on a TERM too.
std::optional<double> syncthing_pair_seconds(const QString &tree, const QString &scratch, bool *missing)
{
    *missing = QStandardPaths::findExecutable(QStringLiteral("syncthing")).isEmpty();
    if (*missing)
        return std::nullopt;
    ::sync();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("python3"), {QStringLiteral(VF_SYNCTHING_PAIR_SCRIPT), QStringLiteral("--source"), tree,
                                              QStringLiteral("--dir"), scratch, QStringLiteral("--timeout"),
                                              QString::number(kWaitMs / 1000)});
    const bool ended = process.waitForStarted(10000) && process.waitForFinished(kWaitMs + 60000);
    if (!ended) {
        process.terminate();
        if (!process.waitForFinished(30000))
            process.kill();
        process.waitForFinished();
    }
    if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "syncthing pair failed\n");
        return std::nullopt;
    }
    const QByteArray marker = "syncthing_pair_seconds ";
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith(marker)) {
            bool ok = false;
            const double seconds = line.mid(marker.size()).trimmed().toDouble(&ok);
            if (ok)
                return seconds;
        }
    }
    std::fprintf(stderr, "syncthing pair: no time printed\n");
    return std::nullopt;
}

bool write_bytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// `count` files of 4 KiB of random bytes spread over 100 folders.
bool make_tree(const QString &root, int count)
{
    QByteArray bytes(kFileBytes, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/folder-%1").arg(i % kFolders, 3, 10, QLatin1Char('0'));
        if (i < kFolders && !QDir().mkpath(folder))
            return false;
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), kFileBytes / 4);
        if (!write_bytes(folder + QStringLiteral("/file-%1.bin").arg(i), bytes))
            return false;
    }
    return true;
}

bool make_random_file(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray chunk(4 * kMiB, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        const qint64 n = std::min<qint64>(left, chunk.size());
        if (file.write(chunk.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// A Secret Service secret as the bus carries it in a "plain" session: (oayays).
struct PlainSecret
{
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString content_type;
};

QDBusArgument &operator<<(QDBusArgument &argument, const PlainSecret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.content_type;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PlainSecret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.content_type;
    argument.endStructure();
    return argument;
}

using DBusStringMap = QMap<QString, QString>;

} // namespace

Q_DECLARE_METATYPE(PlainSecret)
Q_DECLARE_METATYPE(DBusStringMap)

namespace {

// The Secret Service calls of one agent run.
struct KeyringCalls
{
    int writes = 0;
    int removes = 0;
    int reads = 0;
    double write_seconds = 0;
    double remove_seconds = 0;
    // Writes of the profile's transfer sealing key: made once per profile, not per batch.
    int profile_key_writes = 0;

    KeyringCalls operator-(const KeyringCalls &earlier) const
    {
        return {writes - earlier.writes, removes - earlier.removes, reads - earlier.reads,
                write_seconds - earlier.write_seconds, remove_seconds - earlier.remove_seconds,
                profile_key_writes - earlier.profile_key_writes};
    }
};

// The agent's Secret Service calls as its logs count them: every call logs its operation, the
// item's fingerprint and its time ("secure_store backend=secret-service op=write service_fp=S
// key_fp=K ok elapsed_ms=N").
KeyringCalls keyring_calls_in_logs(const QString &log_dir)
{
    KeyringCalls calls;
    const QByteArray marker = "secure_store backend=secret-service op=";
    const QByteArray profile_key = " key_fp="
        + vorlen::desktop::diagnostic_fingerprint(vorlen::desktop::desktop_vault_transfer_seal_key_ref(), 12).toLatin1()
        + ' ';
    const QDir logs(log_dir);
    for (const QString &name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        const QByteArray log = vf::test_support::read_agent_log(logs.filePath(name));
        for (qsizetype at = log.indexOf(marker); at >= 0; at = log.indexOf(marker, at + 1)) {
            const qsizetype end = log.indexOf('\n', at);
            const QByteArray line = log.mid(at + marker.size(), end < 0 ? -1 : end - at - marker.size());
            const qsizetype elapsed_at = line.indexOf(" elapsed_ms=");
            const double seconds = elapsed_at < 0 ? 0
                : line.mid(elapsed_at + 12).split(' ').value(0).toDouble() / 1000;
            if (line.startsWith("write ")) {
                ++calls.writes;
                calls.write_seconds += seconds;
                if (line.contains(profile_key))
                    ++calls.profile_key_writes;
            } else if (line.startsWith("remove ")) {
                ++calls.removes;
                calls.remove_seconds += seconds;
            } else if (line.startsWith("read ")) {
                ++calls.reads;
            }
        }
    }
    return calls;
}

// What the service's side waited for over a span: its process's threads (the service's, with
// its block connections, and the floor's clients while they run) for a core, summed; its
// replies and its block connections for its state lock.
struct ServiceWaits
{
    double core = -1;
    double reply_lock = -1;
    double block_lock = -1;
    [[nodiscard]] ServiceWaits since(const ServiceWaits &before) const
    {
        return {core - before.core, reply_lock - before.reply_lock, block_lock - before.block_lock};
    }
};

// The same over the runs, each figure's values apart.
struct ServiceWaitSeries
{
    std::vector<double> core;
    std::vector<double> reply_lock;
    std::vector<double> block_lock;
    void add(const ServiceWaits &waits)
    {
        core.push_back(waits.core);
        reply_lock.push_back(waits.reply_lock);
        block_lock.push_back(waits.block_lock);
    }
};

// One agent run: a fresh account and vault, the agent signed in and unlocked as the window
// does it, the folder bound, its first sync timed.
struct SyncRun
{
    double seconds = 0;
    // When the service received the run's first prepare-upload and its last finalize-upload,
    // in seconds from the enable request; -1 when it received none. Between them lie the
    // uploads; before and after, the opening pass and the closing one.
    double first_prepare = -1;
    double last_finalize = -1;
    qint64 idle = 0;
    qint64 peak = 0;
    // The Secret Service calls from "vault.sync.enable" to the end, and the admission batches
    // (passes that planned uploads, and held batches that queued some) they served.
    KeyringCalls keyring;
    int batches = 0;
    // The agent's processor seconds over the same span; -1 unreadable.
    double cpu = -1;
    // The service's request thread's, likewise: it reads and writes every request of the API
    // on that one thread, so its seconds a file bound any client's rate.
    double service_cpu = -1;
    // The service's request workers', which make the vault API's replies one at a time under
    // the state lock: a bound of its own. The service spends both.
    double worker_cpu = -1;
    // The agent's processor seconds over the same span by thread: its runtime thread, its
    // transfer lanes, and the rest (threads that ended before the span did are not counted).
    double runtime_cpu = -1;
    double lanes_cpu = -1;
    double other_cpu = -1;
    // The runtime thread's seconds on a core and runnable but waiting for one, over the same
    // span; -1 unreadable.
    double runtime_on_core = -1;
    double runtime_waiting = -1;
    // The service's waits over the same span.
    ServiceWaits service_waits;
    [[nodiscard]] qint64 growth() const { return std::max<qint64>(0, peak - idle); }
};

// The agent's runtime thread, as it names itself.
const QString kRuntimeThreadName = QStringLiteral("DesktopAgentRun");

// The agent's threads in three parts: the runtime thread, the transfer lanes and the rest.
std::array<double, 3> agent_thread_split(const std::map<QString, double> &by_name)
{
    std::array<double, 3> split{0, 0, 0};
    for (const auto &[name, seconds] : by_name) {
        if (name == kRuntimeThreadName)
            split[0] += seconds;
        else if (name.startsWith(QLatin1String("VaultTransferLa")))
            split[1] += seconds;
        else
            split[2] += seconds;
    }
    return split;
}

class Bench
{
public:
    explicit Bench(QString scratch) : seed_(host_), curl_seed_(curl_host_), scratch_(std::move(scratch)) {}

    // The thread the agent's service answers on, named on that thread as it started.
    pid_t service_thread() const { return service_thread_; }

    bool start()
    {
        if (!host_.started() || !curl_host_.started()) {
            std::fprintf(stderr, "the devservice did not start\n");
            return false;
        }
        for (vorlen::devservice::DevServiceHost *host : {&host_, &curl_host_})
            host->service().set_entitlements(QString(), {{QStringLiteral("plan"), QStringLiteral("Pro")},
                                                         {QStringLiteral("max_file_size"), QStringLiteral("68719476736")},
                                                         {QStringLiteral("resume_enabled"), true},
                                                         {QStringLiteral("max_concurrent_relay_streams"), 4},
                                                         {QStringLiteral("vault_sync_enabled"), true}});
        return true;
    }

    // The agent on a fresh account, its vault open; its idle size taken.
    std::unique_ptr<RelayAgentProcess> open_agent(SeedAccount &account, SeedVault &vault)
    {
        const int n = ++accounts_;
        account = seed_.account(QStringLiteral("bench%1").arg(n));
        const auto made = seed_.first_personal_vault(account, QStringLiteral("Sync bench"));
        if (!made) {
            std::fprintf(stderr, "no vault: %s\n", qPrintable(seed_.last_error()));
            return nullptr;
        }
        vault = *made;
        auto agent = std::make_unique<RelayAgentProcess>(QStringLiteral("sync-bench-%1").arg(n),
                                                         RelayAgentProcess::service_config(host_.service()));
        QString error;
        const auto ok = [](const vorlen::desktop::ipc::RpcResponse &r) {
            return r.valid && r.ok && r.result.value(QStringLiteral("ok")).toBool();
        };
        if (!agent->start(&error)
            || !agent->sign_in(host_.service(), account.username,
                               QStringLiteral("sign-in password of ") + account.username, &error)
            || !ok(agent->request(QStringLiteral("vault.refreshWorkspaces")))
            || !ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), account.password}}))
            || !agent->wait_for_snapshot(
                [](const QJsonObject &s) {
                    return s.value(QStringLiteral("vault")).toObject().value(QStringLiteral("browser_loaded")).toBool();
                },
                120000)) {
            std::fprintf(stderr, "agent: the vault did not open %s\n", qPrintable(error));
            return nullptr;
        }
        return agent;
    }

    // What the agent's log has said of one root so far, read a piece at a time as it grows.
    class RootWatch
    {
    public:
        RootWatch(const QString &log_file, QString root_id) : tail_(log_file), root_id_(std::move(root_id)) { }

        // Reads what the agent wrote since the last call.
        void update()
        {
            const QByteArray chunk = tail_.take_new();
            if (chunk.isEmpty())
                return;
            const QByteArray started = "desktop_agent vault_sync start " + vf::test_support::sync_root_log_field(root_id_) + ' ';
            const QByteArray armed = "desktop_agent vault_sync poll_armed " + vf::test_support::sync_root_log_field(root_id_) + ' ';
            static const QByteArray began = "_started transfer_fp=";
            static const QByteArray ended = "_ended transfer_fp=";
            for (const QByteArray &line : chunk.split('\n')) {
                if (line.contains(started))
                    taken_ = false;
                if (line.contains(armed))
                    taken_ = true;
                if (!line.contains("desktop_agent vault "))
                    continue;
                if (const qsizetype at = line.indexOf(began); at >= 0)
                    running_.insert(line.mid(at + began.size()).split(' ').value(0));
                else if (const qsizetype end = line.indexOf(ended); end >= 0)
                    running_.remove(line.mid(end + ended.size()).split(' ').value(0));
            }
            for (const auto &plan : vf::test_support::vault_sync_plans(chunk, root_id_))
                plans_.push_back(plan);
            for (const qint64 queued : vf::test_support::vault_sync_held_batches_queued(chunk, root_id_))
                held_batches_ += queued > 0 ? 1 : 0;
            for (const auto &phase : vf::test_support::vault_sync_phases(chunk, root_id_))
                phases_.push_back(phase);
            for (const qint64 interval : vf::test_support::vault_sync_poll_intervals(chunk, root_id_))
                last_interval_ = interval;
            passes_ended_ = static_cast<int>(std::count_if(phases_.begin(), phases_.end(), [](const auto &phase) {
                return phase.phase == QLatin1String("worker_total");
            }));
        }

        // The root is current: the result of its last pass armed the idle poll (what the
        // scheduler does exactly when the status says "Vault Sync is current"), that pass
        // planned no transfer, and every transfer started has ended (its "_ended" line).
        [[nodiscard]] bool current(std::size_t plans_before) const
        {
            if (plans_.size() <= plans_before || !taken_ || last_interval_ < 900000 || !running_.isEmpty())
                return false;
            const auto &last = plans_.back();
            for (const char *key : {"uploads", "downloads", "deferred_uploads", "deferred_downloads"}) {
                if (last.value(QLatin1String(key), 0) != 0)
                    return false;
            }
            return true;
        }

        [[nodiscard]] const std::vector<vf::test_support::VaultSyncPlanCounts> &plans() const { return plans_; }
        [[nodiscard]] const std::vector<vf::test_support::VaultSyncPhase> &phases() const { return phases_; }
        [[nodiscard]] int passes_ended() const { return passes_ended_; }
        // Held batches that queued uploads: each an admission batch of its own.
        [[nodiscard]] int held_batches() const { return held_batches_; }

    private:
        vf::test_support::AgentLogTail tail_;
        QString root_id_;
        bool taken_ = true;
        qint64 last_interval_ = 0;
        QSet<QByteArray> running_;
        std::vector<vf::test_support::VaultSyncPlanCounts> plans_;
        std::vector<vf::test_support::VaultSyncPhase> phases_;
        int passes_ended_ = 0;
        int held_batches_ = 0;
    };

    static QString root_of(const QJsonObject &reply)
    {
        return reply.value(QStringLiteral("snapshot"))
            .toObject()
            .value(QStringLiteral("vault"))
            .toObject()
            .value(QStringLiteral("sync"))
            .toObject()
            .value(QStringLiteral("root"))
            .toObject()
            .value(QStringLiteral("sync_root_id"))
            .toString();
    }

    // The first sync of `folder` on a fresh agent; `kept` receives the agent when asked for.
    // `before_enable` runs on the open vault before the folder is bound.
    std::optional<SyncRun> first_sync(const QString &folder, std::unique_ptr<RelayAgentProcess> *kept = nullptr,
                                      QString *root_id_out = nullptr,
                                      const std::function<bool(const SeedAccount &, const SeedVault &)> &before_enable = {})
    {
        SeedAccount account;
        SeedVault vault;
        auto agent = open_agent(account, vault);
        if (!agent || (before_enable && !before_enable(account, vault)))
            return std::nullopt;
        SyncRun run;
        const qint64 pid = agent->fixture().pid();
        const KeyringCalls keyring_before = keyring_calls_in_logs(agent->fixture().log_dir());
        ::sync();
        run.idle = vf::bench::status_bytes(pid, "VmRSS:");
        vf::bench::reset_peak(pid);
        const double cpu_before = cpu_seconds(pid);
        const std::array<double, 3> threads_before = agent_thread_split(vf::bench::cpu_seconds_by_thread_name(pid));
        const vf::bench::ThreadSchedule runtime_before = vf::bench::thread_schedule_by_name(pid, kRuntimeThreadName);
        const double service_before = thread_cpu_seconds(service_thread_);
        const double worker_before = host_.service().request_worker_cpu_seconds();
        const ServiceWaits waits_before = service_waits();
        const qint64 enabled_ms = vf::bench::service_clock_ms();
        QElapsedTimer clock;
        clock.start();
        const auto reply = agent->request(QStringLiteral("vault.sync.enable"), {{QStringLiteral("local_path"), folder}}, kWaitMs);
        const QString root_id = root_of(reply.result);
        if (!reply.valid || !reply.result.value(QStringLiteral("ok")).toBool() || root_id.isEmpty()) {
            std::fprintf(stderr, "agent: enable refused\n");
            return std::nullopt;
        }
        // Each check reads only what the log gained since the last, and never the agent's
        // database, so checking on every event costs the agent's cores next to nothing.
        auto watch = std::make_shared<RootWatch>(agent->fixture().log_file(), root_id);
        const auto current_now = [&] {
            watch->update();
            return watch->current(0);
        };
        if (!agent->wait_for_unasked(current_now, kWaitMs)) {
            std::fprintf(stderr, "agent: the first sync did not end\n");
            keep_log(*agent);
            return std::nullopt;
        }
        run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        run.peak = vf::bench::status_bytes(pid, "VmHWM:");
        const double cpu_after = cpu_seconds(pid);
        run.cpu = cpu_before < 0 || cpu_after < 0 ? -1 : cpu_after - cpu_before;
        if (run.cpu >= 0) {
            const std::array<double, 3> threads_after = agent_thread_split(vf::bench::cpu_seconds_by_thread_name(pid));
            run.runtime_cpu = threads_after[0] - threads_before[0];
            run.lanes_cpu = threads_after[1] - threads_before[1];
            run.other_cpu = threads_after[2] - threads_before[2];
        }
        const vf::bench::ThreadSchedule runtime_after = vf::bench::thread_schedule_by_name(pid, kRuntimeThreadName);
        if (runtime_before.on_core >= 0 && runtime_after.on_core >= 0) {
            run.runtime_on_core = runtime_after.on_core - runtime_before.on_core;
            run.runtime_waiting = runtime_after.waiting_for_core - runtime_before.waiting_for_core;
        }
        const double service_after = thread_cpu_seconds(service_thread_);
        run.service_cpu = service_before < 0 || service_after < 0 ? -1 : service_after - service_before;
        run.worker_cpu = host_.service().request_worker_cpu_seconds() - worker_before;
        run.service_waits = service_waits().since(waits_before);
        for (const vorlen::devservice::DevRequest &request : host_.service().requests()) {
            if (request.received_ms < enabled_ms)
                continue;
            const double at = static_cast<double>(request.received_ms - enabled_ms) / 1000;
            if (request.path.endsWith(QLatin1String("/prepare-upload")))
                run.first_prepare = run.first_prepare < 0 ? at : std::min(run.first_prepare, at);
            else if (request.path.endsWith(QLatin1String("/finalize-upload")))
                run.last_finalize = std::max(run.last_finalize, at);
        }
        run.batches = static_cast<int>(std::count_if(watch->plans().begin(), watch->plans().end(),
                                                     [](const auto &plan) { return plan.value(QStringLiteral("uploads"), 0) > 0; }))
            + watch->held_batches();
        const bool current = agent->wait_for_snapshot(
            [](const QJsonObject &s) {
                return s.value(QStringLiteral("vault")).toObject().value(QStringLiteral("sync")).toObject()
                           .value(QStringLiteral("status_text")).toString()
                       == QLatin1String("Vault Sync is current");
            },
            120000);
        if (!current) {
            std::fprintf(stderr, "agent: the status never said current after %.1f s\n", run.seconds);
            keep_log(*agent);
            return std::nullopt;
        }
        run.keyring = keyring_calls_in_logs(agent->fixture().log_dir()) - keyring_before;
        if (root_id_out)
            *root_id_out = root_id;
        if (kept)
            *kept = std::move(agent);
        else
            stop(*agent);
        return run;
    }

    void stop(RelayAgentProcess &agent) const
    {
        QString error;
        if (!agent.stop(&error))
            std::fprintf(stderr, "agent: %s\n", qPrintable(error));
        keep_log(agent);
    }

    // The agent's folder goes with it; its log (rotated parts too) is what explains a figure.
    void keep_log(const RelayAgentProcess &agent) const
    {
        if (kept_logs_.isEmpty())
            return;
        const int n = ++kept_;
        const QDir logs(agent.fixture().log_dir());
        for (const QString &name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            const QString target = kept_logs_ + QStringLiteral("/agent-%1-%2").arg(n).arg(name);
            QFile::remove(target);
            if (QFile::copy(logs.filePath(name), target))
                std::fprintf(stderr, "agent log kept as %s\n", qPrintable(target));
        }
    }

    void keep_logs_in(const QString &folder) { kept_logs_ = folder; }

    // Seconds per write+remove pair of an upload token's Secret Service item, through the
    // store the agent uses, in this run's keyring: every upload publishes its prepare token as
    // an item of its own and the clean-up queue removes it after the upload, and the keyring
    // daemon serves them one at a time, so files x pair is a floor no upload rate beats here.
    std::optional<double> keyring_pair_seconds(int pairs) const
    {
        const auto store = vorlen::desktop::make_platform_secure_store(
            vorlen::desktop::desktop_secure_store_service_name(QStringLiteral("sync-bench-keyring")), 30000);
        // A prepare token's size: 32 random bytes as URL-safe Base64.
        const QString token = QString::fromLatin1(QByteArray(32, 't').toBase64(QByteArray::Base64UrlEncoding));
        QString error;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < pairs; ++i) {
            const QString key = QStringLiteral("vf_vault_upload_token:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
            if (!store || !store->write_text(key, token, &error) || !store->remove(key, &error)) {
                std::fprintf(stderr, "keyring: %s\n", qPrintable(error));
                return std::nullopt;
            }
        }
        return static_cast<double>(clock.nsecsElapsed()) / 1e9 / pairs;
    }

    // The keyring daemon's own pace, apart from the agent's store: a bare client on the session
    // bus ("plain" session, one CreateItem and one Delete per pair, no look-ups).
    static std::optional<double> daemon_pair_seconds(int pairs)
    {
        qDBusRegisterMetaType<PlainSecret>();
        qDBusRegisterMetaType<DBusStringMap>();
        QDBusConnection bus = QDBusConnection::sessionBus();
        const auto call = [&](const QString &path, const QString &interface, const QString &method,
                              const QVariantList &arguments) {
            QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path,
                                                                  interface, method);
            message.setArguments(arguments);
            return bus.call(message);
        };
        const auto answered = [](const QDBusMessage &reply, int arguments, const char *what) {
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= arguments)
                return true;
            std::fprintf(stderr, "keyring daemon: %s: %s\n", what, qPrintable(reply.errorMessage()));
            return false;
        };
        const QString service_path = QStringLiteral("/org/freedesktop/secrets");
        const QString service = QStringLiteral("org.freedesktop.Secret.Service");
        const QDBusMessage opened = call(service_path, service, QStringLiteral("OpenSession"),
                                         {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        const QDBusMessage alias = call(service_path, service, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
        if (!answered(opened, 2, "OpenSession") || !answered(alias, 1, "ReadAlias"))
            return std::nullopt;
        const QDBusObjectPath session = opened.arguments().at(1).value<QDBusObjectPath>();
        const QString collection = alias.arguments().at(0).value<QDBusObjectPath>().path();
        const PlainSecret secret{session, QByteArray(), QByteArray(43, 't'), QStringLiteral("text/plain")};
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < pairs; ++i) {
            const DBusStringMap attributes{{QStringLiteral("service"), QStringLiteral("sync-bench-daemon")},
                                           {QStringLiteral("account"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
            const QVariantMap properties{
                {QStringLiteral("org.freedesktop.Secret.Item.Label"), QStringLiteral("sync bench")},
                {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)}};
            const QDBusMessage made = call(collection, QStringLiteral("org.freedesktop.Secret.Collection"),
                                           QStringLiteral("CreateItem"),
                                           {QVariant::fromValue(properties), QVariant::fromValue(secret), true});
            if (!answered(made, 1, "CreateItem"))
                return std::nullopt;
            const QString item = made.arguments().at(0).value<QDBusObjectPath>().path();
            if (!answered(call(item, QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Delete"), {}), 1,
                          "Delete"))
                return std::nullopt;
        }
        return static_cast<double>(clock.nsecsElapsed()) / 1e9 / pairs;
    }

    // What the service's side has waited for so far.
    [[nodiscard]] ServiceWaits service_waits()
    {
        return {vf::bench::own_process_schedule().waiting_for_core, host_.service().reply_lock_wait_seconds(),
                host_.service().block_lock_wait_seconds()};
    }

    // The service's own floor for `count` one-block uploads on this run's service, into a fresh
    // account's vault: the four requests of each sent by 8 keep-alive workers; with the
    // service's request thread's and its locked workers' processor seconds over the same span.
    struct Floor
    {
        double seconds = 0;
        double service_cpu = -1;
        double worker_cpu = -1;
        // Its 8 clients' threads waiting for a core included.
        ServiceWaits waits;
    };
    std::optional<Floor> upload_floor(int count, qint64 file_bytes)
    {
        SeedAccount account = seed_.account(QStringLiteral("floor%1").arg(++accounts_));
        const auto made = seed_.first_personal_vault(account, QStringLiteral("Floor"));
        if (!made) {
            std::fprintf(stderr, "floor: no vault: %s\n", qPrintable(seed_.last_error()));
            return std::nullopt;
        }
        const vf::bench::UploadFloorTarget target{host_.base_url(), account.cookie.toUtf8(),
                                                  made->authorization_generation.toUtf8(), made->vault_id,
                                                  made->root_object_id};
        Floor floor;
        const double service_before = thread_cpu_seconds(service_thread_);
        const double worker_before = host_.service().request_worker_cpu_seconds();
        const ServiceWaits waits_before = service_waits();
        QString error;
        const auto sent = vf::bench::upload_floor(target, count, kFloorWorkers, file_bytes, kBlock, &error);
        if (!sent) {
            std::fprintf(stderr, "floor: %s\n", qPrintable(error));
            return std::nullopt;
        }
        const double service_after = thread_cpu_seconds(service_thread_);
        floor.seconds = sent->seconds;
        floor.service_cpu = service_before < 0 || service_after < 0 ? -1 : service_after - service_before;
        floor.worker_cpu = host_.service().request_worker_cpu_seconds() - worker_before;
        floor.waits = service_waits().since(waits_before);
        return floor;
    }

    // curl filling block URLs from a config file (10,000 targets do not fit a command line).
    std::optional<double> curl_put(const std::vector<std::pair<QString, QString>> &targets)
    {
        const QString config = scratch_ + QStringLiteral("/curl.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return std::nullopt;
        for (const auto &[piece, url] : targets)
            file.write(QStringLiteral("upload-file = \"%1\"\noutput = \"/dev/null\"\nurl = \"%2\"\n").arg(piece, url).toUtf8());
        file.close();
        return run_tool(QStringLiteral("curl"),
                        {QStringLiteral("-sS"), QStringLiteral("--no-progress-meter"), QStringLiteral("--fail"), QStringLiteral("--parallel"),
                         QStringLiteral("--parallel-max"), QStringLiteral("8"), QStringLiteral("-H"),
                         QStringLiteral("Content-Type: application/octet-stream"), QStringLiteral("-K"), config});
    }

    // The files as one prepared upload of a fresh vault; their block URLs beside the pieces
    // (each file's bytes and a 16-byte tag's worth, as sealed blocks are). They are planned on a
    // service of their own: the uploads stay open, and the agent's service would otherwise hold
    // ten thousand more of them in every run than the one before, each looked at per request.
    std::optional<std::vector<std::pair<QString, QString>>> prepared_targets(const std::vector<QString> &sources,
                                                                               const std::vector<qint64> &sizes)
    {
        SeedAccount account = curl_seed_.account(QStringLiteral("curl%1").arg(++accounts_));
        const auto made = curl_seed_.first_personal_vault(account, QStringLiteral("curl"));
        if (!made)
            return std::nullopt;
        const SeedVault vault = *made;
        std::vector<VaultPrepareUploadFile> planned_files;
        std::vector<std::vector<VaultUploadBlockDescriptor>> plans;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const QString name = QStringLiteral("curl-%1.bin").arg(i);
            const VaultPrepareUploadFile planned = vf::bench::planned_root_file(vault, name, sizes[i], kBlock);
            plans.push_back(planned.blocks);
            planned_files.push_back(planned);
        }
        // The service checks each file of a plan against the others, and a body of a hundred
        // thousand files is more than it takes: plans of a thousand files, each its own session.
        // On a loaded machine one plan can keep the service's thread past the seed's 10 s; the
        // set-up is not timed, so it waits as long as a run may take.
        VaultClientConfig config = curl_seed_.config(account, vault.authorization_generation);
        config.timeout_ms = kWaitMs;
        VaultClient client(config);
        QElapsedTimer preparing;
        preparing.start();
        std::vector<VaultPreparedUploadFile> prepared_files;
        for (std::size_t first = 0; first < planned_files.size(); first += kPrepareBatchFiles) {
            VaultPrepareUploadRequest request;
            const std::size_t end = std::min(planned_files.size(), first + kPrepareBatchFiles);
            request.files.assign(planned_files.begin() + static_cast<std::ptrdiff_t>(first),
                                 planned_files.begin() + static_cast<std::ptrdiff_t>(end));
            const VaultPrepareUploadResult prepared = client.prepare_upload(vault.vault_id, request);
            if (!prepared.ok || prepared.files.size() != request.files.size()) {
                std::fprintf(stderr, "prepare-upload of files %zu to %zu failed: %s\n", first, end - 1,
                             qPrintable(prepared.error));
                return std::nullopt;
            }
            prepared_files.insert(prepared_files.end(), prepared.files.begin(), prepared.files.end());
        }
        std::fprintf(stderr, "set-up: the service planned %zu files for curl in %.1f s\n", sources.size(),
                     static_cast<double>(preparing.elapsed()) / 1000);
        std::vector<std::pair<QString, QString>> targets;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            QFile in(sources[i]);
            if (!in.open(QIODevice::ReadOnly))
                return std::nullopt;
            for (const auto &block : plans[i]) {
                const QString piece = scratch_ + QStringLiteral("/pieces/%1-%2").arg(i).arg(block.block_index);
                if (!write_bytes(piece, in.read(block.plain_byte_size) + QByteArray(16, 't')))
                    return std::nullopt;
            }
            for (const auto &target : prepared_files[i].uploads)
                targets.emplace_back(scratch_ + QStringLiteral("/pieces/%1-%2").arg(i).arg(target.block_index),
                                     target.url.toString());
        }
        return targets;
    }

    static std::vector<QString> files_below(const QString &root)
    {
        std::vector<QString> files;
        const QDir base(root);
        for (const QString &folder : base.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            for (const QString &file : QDir(base.filePath(folder)).entryList(QDir::Files, QDir::Name))
                files.push_back(base.filePath(folder + QLatin1Char('/') + file));
        }
        for (const QString &file : base.entryList(QDir::Files, QDir::Name))
            files.push_back(base.filePath(file));
        return files;
    }

    // A fresh copy of `source` for one run: a root's folder becomes the agent's own.
    std::optional<QString> copy_of(const QString &source, const QString &name)
    {
        const QString target = scratch_ + QLatin1Char('/') + name;
        QDir(target).removeRecursively();
        if (!run_tool(QStringLiteral("cp"), {QStringLiteral("-r"), source, target}))
            return std::nullopt;
        return target;
    }

    [[nodiscard]] const QString &scratch() const { return scratch_; }

    // `count` files of 4 KiB of random bytes in 100 folders, written below `root` and stored in
    // the vault as finished uploads of the same bytes at the same paths (folders made as the
    // browser makes them, files put through the service's control surface in batches): both
    // sides hold the same tree, and the agent's first pass has to pair them by content.
    bool in_step_tree(const SeedAccount &account, const SeedVault &vault, const QString &root, int count)
    {
        QByteArray bytes(kFileBytes, Qt::Uninitialized);
        for (int f = 0; f < kFolders && f < count; ++f) {
            const QString name = QStringLiteral("folder-%1").arg(f, 3, 10, QLatin1Char('0'));
            const auto folder = seed_.folder(account, vault, vault.root_object_id, name);
            if (!folder || !QDir().mkpath(root + QLatin1Char('/') + name)) {
                std::fprintf(stderr, "seeding a folder failed: %s\n", qPrintable(seed_.last_error()));
                return false;
            }
            QStringList names;
            std::vector<QByteArray> contents;
            const auto flush = [&] {
                if (names.isEmpty())
                    return true;
                const bool stored = seed_.stored_files(vault, folder->object_id, names, contents);
                if (!stored)
                    std::fprintf(stderr, "seeding files failed: %s\n", qPrintable(seed_.last_error()));
                names.clear();
                contents.clear();
                return stored;
            };
            for (int i = f; i < count; i += kFolders) {
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), kFileBytes / 4);
                const QString file = QStringLiteral("file-%1.bin").arg(i);
                if (!write_bytes(root + QLatin1Char('/') + name + QLatin1Char('/') + file, bytes))
                    return false;
                names << file;
                contents.push_back(QByteArray(bytes.constData(), bytes.size()));
                if (names.size() == 500 && !flush())
                    return false;
            }
            if (!flush())
                return false;
        }
        return true;
    }

private:
    // Before the host, which sets it from its thread as it starts.
    pid_t service_thread_ = 0;
    vorlen::devservice::DevServiceHost host_ {{QStringLiteral("EU")}, QHostAddress::LocalHost,
                                              [this](vorlen::devservice::DevService &) {
                                                  service_thread_ = ::gettid();
                                                  return true;
                                              }};
    VaultDevServiceSeed seed_;
    vorlen::devservice::DevServiceHost curl_host_;
    VaultDevServiceSeed curl_seed_;
    QString scratch_;
    QString kept_logs_;
    mutable int kept_ = 0;
    int accounts_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // The devservice's blocks and the agents' folders go with the run, a killed one's with the next.
    const vf::test_support::TestRunFolder run_folder;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption measure_option(QStringLiteral("measure"), QStringLiteral("Measures to run (1,2,3)."),
                                            QStringLiteral("list"), QStringLiteral("1,2,3"));
    const QCommandLineOption files_option(QStringLiteral("files"), QStringLiteral("Files of the first sync."),
                                          QStringLiteral("n"), QStringLiteral("10000"));
    const QCommandLineOption pass_option(QStringLiteral("pass-files"), QStringLiteral("Files of the pass in step."),
                                         QStringLiteral("n"), QStringLiteral("100000"));
    const QCommandLineOption large_option(QStringLiteral("large"), QStringLiteral("Also a 4 GiB file."));
    const QCommandLineOption runs_option(QStringLiteral("runs"), QStringLiteral("Runs per figure."), QStringLiteral("n"),
                                         QStringLiteral("3"));
    const QCommandLineOption dir_option(QStringLiteral("dir"), QStringLiteral("Scratch folder."), QStringLiteral("path"));
    const QCommandLineOption logs_option(QStringLiteral("keep-logs"), QStringLiteral("Folder that keeps each agent's log."),
                                         QStringLiteral("path"));
    parser.addOptions({measure_option, files_option, pass_option, large_option, runs_option, dir_option, logs_option});
    parser.process(app);
    bool ok_files = false;
    bool ok_pass = false;
    bool ok_runs = false;
    const int files = parser.value(files_option).toInt(&ok_files);
    const int pass_files = parser.value(pass_option).toInt(&ok_pass);
    const int runs = parser.value(runs_option).toInt(&ok_runs);
    const QStringList measures = parser.value(measure_option).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (!ok_files || files < 100 || files > 1000000 || !ok_pass || pass_files < 100 || pass_files > 1000000 || !ok_runs
        || runs < 1 || runs > 9 || measures.isEmpty()
        || std::any_of(measures.begin(), measures.end(), [](const QString &m) {
               return m != QLatin1String("1") && m != QLatin1String("2") && m != QLatin1String("3");
           })) {
        std::fprintf(stderr, "--files and --pass-files take 100 to 1000000, --runs 1 to 9, --measure a list of 1, 2, 3\n");
        return 2;
    }
    QTemporaryDir own(parser.isSet(dir_option) ? parser.value(dir_option) + QStringLiteral("/vault-sync-bench-XXXXXX")
                                               : QDir::tempPath() + QStringLiteral("/vault-sync-bench-XXXXXX"));
    if (!own.isValid() || !QDir().mkpath(own.filePath(QStringLiteral("pieces")))) {
        std::fprintf(stderr, "no scratch folder\n");
        return 2;
    }
    Bench bench(own.path());
    if (parser.isSet(logs_option)) {
        if (!QDir().mkpath(parser.value(logs_option))) {
            std::fprintf(stderr, "no folder for the logs\n");
            return 2;
        }
        bench.keep_logs_in(QDir(parser.value(logs_option)).absolutePath());
    }
    if (!bench.start())
        return 1;
    bool all_met = true;

    if (measures.contains(QStringLiteral("1"))) {
        const auto many = [&](int count, bool judged) -> bool {
            const QString tree = own.filePath(QStringLiteral("many-%1").arg(count));
            if (!make_tree(tree, count))
                return false;
            std::vector<double> agent;
            std::vector<double> cp;
            std::vector<double> curl;
            std::vector<qint64> growth;
            std::vector<double> pair;
            std::vector<double> daemon_pair;
            std::vector<KeyringCalls> keyring;
            std::vector<int> batches;
            std::vector<double> cpu_per_file;
            std::vector<double> runtime_per_file;
            std::vector<double> lanes_per_file;
            std::vector<double> other_per_file;
            std::vector<double> runtime_on_core_share;
            std::vector<double> runtime_waiting_share;
            std::vector<double> service_per_file;
            std::vector<double> worker_per_file;
            std::vector<double> service_total_per_file;
            std::vector<double> peer;
            std::vector<double> floor_seconds;
            std::vector<double> floor_thread_share;
            std::vector<double> floor_locked_share;
            ServiceWaitSeries floor_waits;
            ServiceWaitSeries sync_waits;
            // From the enable request to the first prepare-upload; the span of the uploads; from
            // the last finalize-upload to "current".
            std::vector<double> opening;
            std::vector<double> upload_span;
            std::vector<double> closing;
            bool peer_missing = false;
            const std::vector<QString> sources = Bench::files_below(tree);
            const std::vector<qint64> sizes(sources.size(), kFileBytes);
            for (int run = 0; run < runs; ++run) {
                const QString copy = own.filePath(QStringLiteral("cp-copy"));
                QDir(copy).removeRecursively();
                const auto cp_seconds = run_tool(QStringLiteral("cp"), {QStringLiteral("-r"), tree, copy});
                if (!cp_seconds)
                    return false;
                cp.push_back(*cp_seconds);
                QDir(copy).removeRecursively();
                const auto targets = bench.prepared_targets(sources, sizes);
                if (!targets)
                    return false;
                const auto curl_seconds = bench.curl_put(*targets);
                if (!curl_seconds)
                    return false;
                curl.push_back(*curl_seconds);
                QDir(own.filePath(QStringLiteral("pieces"))).removeRecursively();
                QDir().mkpath(own.filePath(QStringLiteral("pieces")));
                // The pair is the time goal's yardstick at every size; from 100,000 files on, beside
                // four minutes.
                if (!peer_missing) {
                    const auto pair_sync = syncthing_pair_seconds(tree, own.path(), &peer_missing);
                    if (!pair_sync && !peer_missing)
                        return false;
                    if (pair_sync)
                        peer.push_back(*pair_sync);
                }
                const auto folder = bench.copy_of(tree, QStringLiteral("many-root-%1").arg(run));
                if (!folder)
                    return false;
                const auto pair_seconds = bench.keyring_pair_seconds(kKeyringPairs);
                if (!pair_seconds)
                    return false;
                pair.push_back(*pair_seconds);
                const auto daemon_seconds = Bench::daemon_pair_seconds(kKeyringPairs);
                if (!daemon_seconds)
                    return false;
                daemon_pair.push_back(*daemon_seconds);
                const auto floor = bench.upload_floor(count, kFileBytes);
                if (!floor)
                    return false;
                floor_seconds.push_back(floor->seconds);
                if (floor->service_cpu >= 0 && floor->seconds > 0) {
                    floor_thread_share.push_back(floor->service_cpu / floor->seconds);
                    floor_locked_share.push_back(floor->worker_cpu / floor->seconds);
                }
                floor_waits.add(floor->waits);
                const auto synced = bench.first_sync(*folder);
                if (!synced)
                    return false;
                agent.push_back(synced->seconds);
                growth.push_back(synced->growth());
                keyring.push_back(synced->keyring);
                batches.push_back(synced->batches);
                if (synced->cpu >= 0) {
                    cpu_per_file.push_back(synced->cpu / count);
                    runtime_per_file.push_back(synced->runtime_cpu / count);
                    lanes_per_file.push_back(synced->lanes_cpu / count);
                    other_per_file.push_back(synced->other_cpu / count);
                }
                if (synced->runtime_on_core >= 0 && synced->seconds > 0) {
                    runtime_on_core_share.push_back(synced->runtime_on_core / synced->seconds);
                    runtime_waiting_share.push_back(synced->runtime_waiting / synced->seconds);
                }
                if (synced->service_cpu >= 0) {
                    service_per_file.push_back(synced->service_cpu / count);
                    worker_per_file.push_back(synced->worker_cpu / count);
                    service_total_per_file.push_back((synced->service_cpu + synced->worker_cpu) / count);
                }
                sync_waits.add(synced->service_waits);
                if (synced->first_prepare >= 0 && synced->last_finalize >= synced->first_prepare) {
                    opening.push_back(synced->first_prepare);
                    upload_span.push_back(synced->last_finalize - synced->first_prepare);
                    closing.push_back(std::max(0.0, synced->seconds - synced->last_finalize));
                }
                QDir(*folder).removeRecursively();
            }
            const double a = median(agent);
            const double c = median(curl);
            const qint64 g = median_bytes(growth);
            std::printf("(1) first sync of %d files of 4 KiB in %d folders, %d runs (medians)\n", count, kFolders, runs);
            std::printf("  agent %.2f s  curl PUT x8 %.2f s  cp -r %.2f s  ratio to curl %.2f  RSS growth %.1f MiB\n", a, c,
                        median(cp), c > 0 ? a / c : 0, mib(g));
            if (peer_missing) {
                std::printf("  Syncthing pair: not run, syncthing is not installed (Debian package syncthing; "
                            "scripts/lib.sh installs it)\n");
            } else {
                const double pr = median(peer);
                std::printf("  Syncthing pair (loopback) %.2f s  ours / the pair's %.2f\n", pr, pr > 0 ? a / pr : 0);
                tsv(qPrintable(QStringLiteral("syncthing_pair_%1_files").arg(count)), "s", peer);
            }
            // The service's own floor, from the same run: no client of this service beats it.
            const double fl = median(floor_seconds);
            std::printf("  the service's floor: the %d requests of each upload from %d keep-alive workers %.2f s; "
                        "ours / the floor %.2f\n",
                        kRequestsPerSmallFile, kFloorWorkers, fl, fl > 0 ? a / fl : 0);
            if (!floor_thread_share.empty()) {
                // Near 1, the one thread that reads and writes every API request is what sets it.
                const double busy = median(floor_thread_share);
                std::printf("  during the floor the service's request thread was busy %.0f %% of the time and its locked "
                            "replies %.0f %%: %s\n",
                            100 * busy, 100 * median(floor_locked_share),
                            busy >= 0.85 ? "its request thread sets the floor"
                                         : "neither the request thread nor the lock is saturated");
            }
            if (!upload_span.empty()) {
                // The uploads' own span against the floor, without the passes that open and close
                // the sync: what the upload chain alone costs.
                const double span = median(upload_span);
                std::printf("  the service received our first prepare-upload %.2f s after the enable request and our last "
                            "finalize-upload %.2f s later; \"current\" came %.2f s after that: the uploads alone span "
                            "%.2f x the floor\n",
                            median(opening), span, median(closing), fl > 0 ? span / fl : 0);
                tsv(qPrintable(QStringLiteral("first_sync_opening_%1_files").arg(count)), "s", opening);
                tsv(qPrintable(QStringLiteral("first_sync_upload_span_%1_files").arg(count)), "s", upload_span);
                tsv(qPrintable(QStringLiteral("first_sync_closing_%1_files").arg(count)), "s", closing);
            }
            // The agent and the service share these cores, and the service's replies and its block
            // connections share one lock: what each costs the service during our sync and the floor.
            std::printf("  the service's threads waited for a core %.2f s in all during our sync, %.2f s during the floor "
                        "(its workers' included)\n",
                        median(sync_waits.core), median(floor_waits.core));
            std::printf("  for its state lock, its replies waited %.2f s and its block connections %.2f s in all during "
                        "our sync; %.2f s and %.2f s during the floor\n",
                        median(sync_waits.reply_lock), median(sync_waits.block_lock), median(floor_waits.reply_lock),
                        median(floor_waits.block_lock));
            tsv(qPrintable(QStringLiteral("service_floor_%1_files").arg(count)), "s", floor_seconds);
            tsv(qPrintable(QStringLiteral("service_waiting_for_core_%1_files").arg(count)), "s", sync_waits.core);
            tsv(qPrintable(QStringLiteral("service_floor_waiting_for_core_%1_files").arg(count)), "s", floor_waits.core);
            tsv(qPrintable(QStringLiteral("service_reply_lock_waiting_%1_files").arg(count)), "s", sync_waits.reply_lock);
            tsv(qPrintable(QStringLiteral("service_block_lock_waiting_%1_files").arg(count)), "s", sync_waits.block_lock);
            tsv(qPrintable(QStringLiteral("service_floor_reply_lock_waiting_%1_files").arg(count)), "s",
                floor_waits.reply_lock);
            tsv(qPrintable(QStringLiteral("service_floor_block_lock_waiting_%1_files").arg(count)), "s",
                floor_waits.block_lock);
            const QString name = QStringLiteral("first_sync_%1_files").arg(count);
            tsv(qPrintable(name), "s", agent);
            tsv(qPrintable(QStringLiteral("cp_r_%1_files").arg(count)), "s", cp);
            tsv(qPrintable(QStringLiteral("curl_put_%1_files").arg(count)), "s", curl);
            tsv_growth(QStringLiteral("first_sync_growth_%1_files").arg(count), growth);
            // What a Secret Service item per upload (written, then removed) would cost at this keyring's pace:
            // the agent seals its prepare tokens in its database instead, and this says what that saves.
            const double floor = count * median(pair);
            const KeyringCalls &calls = keyring[keyring.size() / 2];
            std::printf("  an item per upload would cost %.2f s: %d uploads x %.1f ms per Secret Service write+remove pair "
                        "(%d pairs timed here); the agent writes one a batch\n",
                        floor, count, 1000 * median(pair), kKeyringPairs);
            const int batch_count = batches[keyring.size() / 2];
            std::printf("  agent's Secret Service calls during the first sync (run %zu): %d writes %.2f s (%d of them the "
                        "profile's sealing key, made once per profile), %d removals %.2f s, %d reads; %d admission "
                        "batches\n",
                        keyring.size() / 2 + 1, calls.writes, calls.write_seconds, calls.profile_key_writes, calls.removes,
                        calls.remove_seconds, calls.reads, batch_count);
            tsv(qPrintable(QStringLiteral("keyring_writes_%1_files").arg(count)), "writes",
                {static_cast<double>(calls.writes)}, "count");
            const bool keyring_met = calls.writes - calls.profile_key_writes <= batch_count;
            std::printf("  goal at most one Secret Service write per admission batch: %s\n", verdict(keyring_met));
            all_met = all_met && keyring_met;
            if (cpu_per_file.empty()) {
                std::printf("  agent CPU per file unreadable from /proc\n  goal agent CPU per small file at most 1.5 ms: %s\n",
                            verdict(false));
                all_met = false;
            } else {
                const double per_file = median(cpu_per_file);
                std::printf("  agent CPU per file %.2f ms (%.1f s for %d files, /proc/<pid>/stat user+system)\n",
                            1000 * per_file, per_file * count, count);
                tsv_cpu_ms(QStringLiteral("agent_cpu_per_file_%1_files").arg(count), cpu_per_file);
                // The state store has no thread of its own: its work is in the lanes' checkpoints
                // and the runtime thread's rows.
                std::printf("  of which the runtime thread %.2f ms, the transfer lanes %.2f ms, the other threads "
                            "%.2f ms a file\n",
                            1000 * median(runtime_per_file), 1000 * median(lanes_per_file),
                            1000 * median(other_per_file));
                tsv_cpu_ms(QStringLiteral("agent_runtime_thread_cpu_per_file_%1_files").arg(count), runtime_per_file);
                tsv_cpu_ms(QStringLiteral("agent_lanes_cpu_per_file_%1_files").arg(count), lanes_per_file);
                tsv_cpu_ms(QStringLiteral("agent_other_threads_cpu_per_file_%1_files").arg(count), other_per_file);
                if (!runtime_on_core_share.empty()) {
                    // Whole-sync shares: the passes before the first upload and after the last leave it
                    // idle, and the rest also holds its waits on locks, the disk and the Secret Service.
                    const double on = median(runtime_on_core_share);
                    const double waiting = median(runtime_waiting_share);
                    std::printf("  the runtime thread was on a core %.0f %% of the sync and waiting for one %.0f %%; "
                                "idle or blocked (a lock, the disk, the Secret Service) %.0f %%\n",
                                100 * on, 100 * waiting, 100 * std::max(0.0, 1 - on - waiting));
                    tsv(qPrintable(QStringLiteral("agent_runtime_thread_on_core_%1_files").arg(count)), "share",
                        runtime_on_core_share, "share");
                    tsv(qPrintable(QStringLiteral("agent_runtime_thread_waiting_for_core_%1_files").arg(count)),
                        "share", runtime_waiting_share, "share");
                }
                const bool cpu_met = per_file <= kManyCpuPerFile;
                std::printf("  goal agent CPU per small file at most 1.5 ms: %s\n", verdict(cpu_met));
                all_met = all_met && cpu_met;
            }
            tsv(qPrintable(QStringLiteral("keyring_floor_%1_files").arg(count)), "s", {floor});
            tsv_cpu_ms(QStringLiteral("service_thread_cpu_per_file_%1_files").arg(count), service_per_file);
            tsv_cpu_ms(QStringLiteral("service_locked_cpu_per_file_%1_files").arg(count), worker_per_file);
            tsv_cpu_ms(QStringLiteral("service_cpu_per_file_%1_files").arg(count), service_total_per_file);
            const double daemon_floor = count * median(daemon_pair);
            std::printf("  the keyring daemon alone: %.1f ms a pair from a bare bus client (no look-ups), so an item per "
                        "upload would take %.2f s for %d uploads, %s 20 s\n",
                        1000 * median(daemon_pair), daemon_floor, count, daemon_floor > kManySeconds ? "above" : "within");
            tsv(qPrintable(QStringLiteral("keyring_daemon_floor_%1_files").arg(count)), "s", {daemon_floor});
            const qint64 growth_goal = judged ? kManyGrowth : kLargeTreeGrowth;
            const bool memory_met = g <= growth_goal;
            std::printf("  goal RSS growth at most %lld MiB: %s\n", static_cast<long long>(growth_goal / kMiB),
                        verdict(memory_met));
            all_met = all_met && memory_met;
            if (judged) {
                const bool pair_met = !peer_missing && a <= kManySeconds && a <= kManyPairShare * median(peer);
                std::printf("  goal within 20 s and at most 0.7 x the Syncthing pair's: %s%s\n", verdict(pair_met),
                            peer_missing ? " (no pair to compare with)" : "");
                all_met = all_met && pair_met;
                if (!peer_missing) {
                    const double share = kManyPairShare * median(peer);
                    std::printf("  0.7 x the pair's is %.2f s; the service's floor %.2f s: %s\n", share, fl,
                                share < fl ? "below what this service can serve here" : "within reach");
                    // The service reads and writes prepare, complete and finalize on one thread and
                    // makes their replies one at a time under its lock: the busier of the two, at
                    // its full use, bounds any client.
                    if (!service_per_file.empty()) {
                        const double thread_ms = 1000 * median(service_per_file);
                        const double locked_ms = 1000 * median(worker_per_file);
                        const double service_floor = std::max(thread_ms, locked_ms) * count / 1000;
                        std::printf("  the service's request thread: %.2f ms a file, its replies under the lock %.2f ms "
                                    "(%.2f ms in all) during our sync, so even at full use this service takes %.2f s "
                                    "for %d files\n",
                                    thread_ms, locked_ms, 1000 * median(service_total_per_file), service_floor, count);
                    }
                }
                const bool time_met = a <= kManySeconds && fl > 0 && a <= kManyFloorRatio * fl;
                std::printf("  goal within 20 s and %.1f x the service's floor (%.2f s): %s (agent %.2f x the floor, "
                            "%.2f x curl's block PUTs)\n",
                            kManyFloorRatio, kManyFloorRatio * fl, verdict(time_met), fl > 0 ? a / fl : 0,
                            c > 0 ? a / c : 0);
                all_met = all_met && time_met;
            } else {
                const bool time_met = a <= kLargeTreeSeconds;
                std::printf("  goal within %.0f s: %s\n", kLargeTreeSeconds, verdict(time_met));
                const bool pair_met = !peer_missing && a <= kLargeTreePairShare * median(peer);
                std::printf("  goal at most %.1f x the Syncthing pair's: %s%s\n", kLargeTreePairShare, verdict(pair_met),
                            peer_missing ? " (no pair to compare with)" : "");
                all_met = all_met && time_met && pair_met;
            }
            QDir(tree).removeRecursively();
            return true;
        };
        // From 100,000 files on the time and memory have goals of their own, the pair's beside them.
        if (!many(files, files < kLargeTreeFiles))
            return 1;
    }

    if (measures.contains(QStringLiteral("2"))) {
        std::vector<qint64> medians;
        std::vector<qint64> sizes{1024 * kMiB};
        if (parser.isSet(large_option))
            sizes.push_back(4096 * kMiB);
        for (const qint64 size : sizes) {
            const QString source_dir = own.filePath(QStringLiteral("large-%1").arg(size / kMiB));
            QDir().mkpath(source_dir);
            const QString source = source_dir + QStringLiteral("/large.bin");
            if (!make_random_file(source, size))
                return 1;
            std::vector<double> agent;
            std::vector<double> plain;
            std::vector<double> sha_alone;
            std::vector<double> curl_alone;
            std::vector<qint64> growth;
            for (int run = 0; run < runs; ++run) {
                const auto sha = run_tool(QStringLiteral("sha256sum"), {source});
                const auto targets = bench.prepared_targets({source}, {size});
                if (!sha || !targets)
                    return 1;
                const auto curl = bench.curl_put(*targets);
                if (!curl)
                    return 1;
                plain.push_back(*sha + *curl);
                sha_alone.push_back(*sha);
                curl_alone.push_back(*curl);
                QDir(own.filePath(QStringLiteral("pieces"))).removeRecursively();
                QDir().mkpath(own.filePath(QStringLiteral("pieces")));
                const auto folder = bench.copy_of(source_dir, QStringLiteral("large-root-%1").arg(run));
                if (!folder)
                    return 1;
                const auto synced = bench.first_sync(*folder);
                if (!synced)
                    return 1;
                agent.push_back(synced->seconds);
                growth.push_back(synced->growth());
                QDir(*folder).removeRecursively();
            }
            const double a = median(agent);
            const double p = median(plain);
            const qint64 g = median_bytes(growth);
            medians.push_back(g);
            std::printf("(2) first sync of one %lld MiB random file, %d runs (medians)\n", static_cast<long long>(size / kMiB), runs);
            std::printf("  agent %.2f s  sha256sum + curl PUT %.2f s (sha256sum %.2f s, curl PUT %.2f s)  ratio %.2f  RSS growth "
                        "%.1f MiB\n",
                        a, p, median(sha_alone), median(curl_alone), p > 0 ? a / p : 0, mib(g));
            tsv(qPrintable(QStringLiteral("first_sync_%1_mib").arg(size / kMiB)), "s", agent);
            tsv(qPrintable(QStringLiteral("sha256sum_curl_put_%1_mib").arg(size / kMiB)), "s", plain);
            tsv(qPrintable(QStringLiteral("sha256sum_%1_mib").arg(size / kMiB)), "s", sha_alone);
            tsv(qPrintable(QStringLiteral("curl_put_%1_mib").arg(size / kMiB)), "s", curl_alone);
            tsv_growth(QStringLiteral("first_sync_growth_%1_mib").arg(size / kMiB), growth);
            if (size == 1024 * kMiB) {
                const bool time_met = a <= kLargeRatio * p && a <= kLargeSeconds;
                const bool memory_met = g <= kLargeGrowth;
                std::printf("  goal within 1.5 x sha256sum + curl and 15 s: %s\n", verdict(time_met));
                std::printf("  goal RSS growth at most 96 MiB: %s\n", verdict(memory_met));
                all_met = all_met && time_met && memory_met;
            }
            QDir(source_dir).removeRecursively();
        }
        if (medians.size() == 2) {
            const bool flat = std::abs(medians[1] - medians[0]) <= kLargeFlatness;
            std::printf("  goal the 4 GiB file's growth within 8 MiB of the 1 GiB file's: %s\n", verdict(flat));
            all_met = all_met && flat;
        }
    }

    if (measures.contains(QStringLiteral("3"))) {
        std::vector<qint64> growths;
        for (const int count : {pass_files, pass_files / 2}) {
            // A first sync that uploads every file takes far too long at this size: the same
            // bytes are stored in the vault beforehand, and the product's own first pass pairs
            // each file with its vault copy by content and writes the tracking rows; the pass
            // timed below is then the ordinary pass of a root in step.
            const QString tree = own.filePath(QStringLiteral("steady-%1").arg(count));
            QDir(tree).removeRecursively();
            std::unique_ptr<RelayAgentProcess> agent;
            QString root_id;
            QElapsedTimer seeding;
            double seed_seconds = 0;
            const auto first = bench.first_sync(tree, &agent, &root_id, [&](const SeedAccount &account, const SeedVault &vault) {
                seeding.start();
                const bool seeded = QDir().mkpath(tree) && bench.in_step_tree(account, vault, tree, count);
                seed_seconds = static_cast<double>(seeding.elapsed()) / 1000;
                return seeded;
            });
            if (!first)
                return 1;
            Bench::RootWatch watch(agent->fixture().log_file(), root_id);
            watch.update();
            {
                const auto plans = watch.plans();
                qint64 sent = 0;
                qint64 saved = 0;
                for (const auto &plan : plans) {
                    sent += plan.value(QStringLiteral("uploads")) + plan.value(QStringLiteral("downloads"))
                        + plan.value(QStringLiteral("deferred_uploads")) + plan.value(QStringLiteral("deferred_downloads"));
                    saved += plan.value(QStringLiteral("tracking_saves"));
                }
                if (sent != 0 || saved < count) {
                    std::fprintf(stderr, "the first pass did not pair the tree by content: %lld transfers, %lld rows\n",
                                 static_cast<long long>(sent), static_cast<long long>(saved));
                    bench.stop(*agent);
                    return 1;
                }
                std::printf("(3) %d files in step (seeded in %.1f s; the first pass paired them by content in %.1f s, "
                            "%lld tracking rows, no transfer)\n",
                            count, seed_seconds, first->seconds, static_cast<long long>(saved));
            }
            std::vector<double> find;
            std::vector<double> pass;
            std::vector<qint64> growth;
            std::vector<double> cpu;
            (void)run_tool(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f")});
            for (int run = 0; run < runs; ++run) {
                const auto found = run_tool(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f"),
                                                                     QStringLiteral("-printf"), QStringLiteral("%s %T@ %i\\n")});
                if (!found)
                    return 1;
                find.push_back(*found);
                const qint64 pid = agent->fixture().pid();
                const qint64 idle = vf::bench::status_bytes(pid, "VmRSS:");
                vf::bench::reset_peak(pid);
                watch.update();
                const int ended = watch.passes_ended();
                const std::size_t phases_before = watch.phases().size();
                const double cpu_before = cpu_seconds(pid);
                QElapsedTimer clock;
                clock.start();
                const QString id = agent->send(QStringLiteral("vault.sync.now"));
                if (!agent->wait_for_unasked(
                        [&] {
                            watch.update();
                            return watch.passes_ended() > ended;
                        },
                        kWaitMs)) {
                    std::fprintf(stderr, "agent: the pass did not end\n");
                    return 1;
                }
                pass.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e9);
                cpu.push_back(cpu_seconds(pid) - cpu_before);
                growth.push_back(std::max<qint64>(0, vf::bench::status_bytes(pid, "VmHWM:") - idle));
                (void)agent->response(id, 120000);
                watch.update();
                const auto &plans = watch.plans();
                const QStringList changes = plans.empty() ? QStringList{QStringLiteral("no plan line")}
                                                          : vf::test_support::vault_sync_plan_changes(plans.back());
                if (!changes.isEmpty()) {
                    std::fprintf(stderr, "the pass was not in step: %s\n", qPrintable(changes.join(u' ')));
                    bench.stop(*agent);
                    return 1;
                }
                const auto &phases = watch.phases();
                QStringList parts;
                for (std::size_t i = phases_before; i < phases.size(); ++i)
                    parts << QStringLiteral("%1 %2 ms").arg(phases[i].phase).arg(phases[i].elapsed_ms);
                std::printf("  run %d phases: %s\n", run + 1, qPrintable(parts.join(QStringLiteral(", "))));
            }
            bench.stop(*agent);
            const double p = median(pass);
            const double f = median(find);
            const qint64 g = median_bytes(growth);
            growths.push_back(g);
            std::printf("  pass %.2f s  find %.2f s  ratio %.2f  RSS growth during the pass %.1f MiB  agent CPU %.2f s\n", p,
                        f, f > 0 ? p / f : 0, mib(g), median(cpu));
            tsv(qPrintable(QStringLiteral("steady_pass_%1_files").arg(count)), "s", pass);
            tsv(qPrintable(QStringLiteral("find_%1_files").arg(count)), "s", find);
            tsv(qPrintable(QStringLiteral("steady_pass_cpu_%1_files").arg(count)), "s", cpu);
            tsv_growth(QStringLiteral("steady_pass_growth_%1_files").arg(count), growth);
            if (count == pass_files) {
                const bool time_met = p <= kPassSeconds && p <= kPassFindRatio * f;
                const bool memory_met = g <= kPassGrowth;
                std::printf("  goal within 2 s and 10 x find: %s\n", verdict(time_met));
                std::printf("  goal RSS growth at most 120 MiB: %s\n", verdict(memory_met));
                all_met = all_met && time_met && memory_met;
            }
            QDir(tree).removeRecursively();
        }
        if (growths.size() == 2) {
            const bool scaled = static_cast<double>(growths[1]) <= kPassHalfShare * static_cast<double>(growths[0]);
            std::printf("  goal the half tree's growth at most 55%% of the whole's: %s\n", verdict(scaled));
            all_met = all_met && scaled;
        }
    }
    std::printf("goals %s (set for an 8-core machine)\n", verdict(all_met));
    return all_met ? 0 : 3;
}
