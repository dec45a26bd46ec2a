// The vault transfer worker's throughput: vorlenfile-vault-peer uploading a random file and
// downloading it again (both verification passes included), three runs, beside curl in the same
// run PUTting the same 32 MiB pieces to a second prepared upload's block URLs and GETting the
// first upload's blocks to files, both three transfers at a time, through an in-process
// devservice. Also the peer's idle and peak resident size and the governor's view of the host,
// and dd writing the file in 32 MiB blocks synced one by one: the download syncs each block
// before it counts, which curl's GET does not, so this disk's synced rate bounds it.
// With --agent, the real agent too: the same file up through "vault.queueUploadFile" and back
// through "vault.queueDownloadFile" over IPC, timed from the request to the completed row, with
// the agent's idle and peak resident size. Both sides upload the same renamed source, and every
// timed transfer starts after a sync, so no side pays for the other's write-back.
// The completed row reaches a client up to 250 ms after the transfer ended (the agent's
// change-event debounce), which the peer's own lines do not wait for. So the agent and the peer
// are also both timed to their result in place, and the agent's goal is judged on that: an
// upload ends when its finalize request reaches the service, a download when its output file
// was renamed into place (the file's change time).
// --timeline prints, for each run, when each transfer state was first seen (ms from the clock's
// start): the peer's own stamped lines, and the agent's states as the client saw them.
// --folder-files N measures instead a folder upload through the window's path: N files of 4 KiB
// in 100 folders sent as the window sends a chosen folder ("vault.queueFolderUpload" over IPC,
// not Vault Sync) to a fresh agent, timed from the request to the last upload's end in the
// agent's log, beside the first sync of the same files by another fresh agent (timed the same
// way) and curl PUTting the same sealed-size blocks to prepared URLs 8 at a time, with the
// Secret Service writes each agent made.
// Usage: vault_transfer_benchmark [--size MiB] [--compare-size MiB] [--dir PATH] [--runs N] [--agent]
//   [--timeline] [--folder-files N] (default 1024 MiB, no comparison, a temporary folder, 3 runs,
//   no agent, no folder upload)
// The upload peer keeps its file key in the Secret Service: run it inside
// tests/support/with_test_keyring.sh.
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options or too little free disk for the runs asked.

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "devservice/core/dev_service_host.h"
#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "native_relay/governor/transfer_resources.h"
#include "support/agent_log_tail.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include "bench_process_memory.h"
#include "bench_vault_upload_plan.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace vorlen::desktop::vault;
using vf::bench::verdict;

constexpr qint64 kMiB = 1048576;
constexpr qint64 kBlock = 33554432;
constexpr double kUploadShare = 0.6;
constexpr double kUploadFloor = 300;
constexpr double kDownloadShare = 0.5;
constexpr double kDownloadFloor = 250;
constexpr qint64 kPeakAllowance = 640 * kMiB;
constexpr qint64 kPeakFlatness = 16 * kMiB;
constexpr double kAgentShare = 0.9;
constexpr int kFolderFileBytes = 4096;
constexpr int kFolderFolders = 100;
constexpr double kFolderShareOfFirstSync = 2;
constexpr int kFolderWaitMs = 1800000;
constexpr std::size_t kFolderPrepareBatch = 1000;

// Every timed transfer starts with no dirty page cache left by an earlier step (the source
// just written, the previous run's output): write-back under the clock would charge one side
// for the other's bytes.
void settle_writeback()
{
    ::sync();
}

// A file's change time is on the wall clock.
qint64 wall_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// When a transfer started, on both clocks.
struct Started
{
    qint64 steady = vf::bench::service_clock_ms();
    qint64 wall = wall_ns();
};

// Seconds from `started` to the rename that put `output` in place: its change time, which
// nothing touches after the promotion.
std::optional<double> seconds_to_rename(const QString &output, const Started &started)
{
    struct stat status {};
    if (::stat(QFile::encodeName(output).constData(), &status) != 0)
        return std::nullopt;
    const qint64 changed = static_cast<qint64>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    if (changed < started.wall)
        return std::nullopt;
    return static_cast<double>(changed - started.wall) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A child process run to its end while its resident size is sampled.
struct Child
{
    bool ok = false;
    double seconds = 0;
    qint64 idle_rss = -1;
    qint64 peak_rss = -1;
    QJsonObject last;
    // The steady clock (the peer stamps its lines with it) when the clock started, and the
    // first-seen states after it.
    qint64 started_ms = 0;
    QStringList states;
};

// "+ms state" of each state's first appearance.
class FirstSeen
{
public:
    void note(const QString &state, qint64 at_ms)
    {
        if (!state.isEmpty() && !seen_.contains(state)) {
            seen_ << state;
            text_ << QStringLiteral("+%1 %2").arg(at_ms).arg(state);
        }
    }
    [[nodiscard]] QStringList text() const { return text_; }

private:
    QStringList seen_;
    QStringList text_;
};

Child run_child(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    Child child;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setProgram(program);
    process.setArguments(arguments);
    QElapsedTimer clock;
    clock.start();
    child.started_ms = clock.msecsSinceReference();
    process.start();
    if (!process.waitForStarted(10000))
        return child;
    if (!input.isEmpty())
        process.write(input + "\n");
    process.closeWriteChannel();
    const qint64 pid = process.processId();
    while (!process.waitForFinished(20)) {
        if (process.state() == QProcess::NotRunning)
            break;
        const qint64 rss = vf::bench::status_bytes(pid, "VmRSS:");
        const qint64 hwm = vf::bench::status_bytes(pid, "VmHWM:");
        if (child.idle_rss < 0 && rss > 0)
            child.idle_rss = rss;
        child.peak_rss = std::max(child.peak_rss, hwm);
    }
    child.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    FirstSeen seen;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty())
            continue;
        child.last = object;
        if (object.contains(QStringLiteral("state")) && object.contains(QStringLiteral("steady_ns")))
            seen.note(vault_transfer_state_to_string(static_cast<VaultTransferState>(object.value(QStringLiteral("state")).toInt())),
                object.value(QStringLiteral("steady_ns")).toInteger() / 1000000 - child.started_ms);
    }
    seen.note(QStringLiteral("exit"), clock.elapsed());
    child.states = seen.text();
    child.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!child.ok)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
            QJsonDocument(child.last).toJson(QJsonDocument::Compact).constData());
    return child;
}

QByteArray sha256_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

struct Rates
{
    std::vector<double> peer_up, peer_down, curl_put, curl_get;
    // dd writing the source in 32 MiB blocks, each synced.
    std::vector<double> dd_synced;
    qint64 idle = -1;
    qint64 peak_up = 0;
    qint64 peak_down = 0;
    std::vector<double> agent_up, agent_down;
    // To the result in place.
    std::vector<double> peer_up_result, peer_down_result, agent_up_result, agent_down_result;
    qint64 agent_idle = -1;
    qint64 agent_peak_up = 0;
    qint64 agent_peak_down = 0;
};

using vorlen::desktop::testing::RelayAgentProcess;

QJsonArray vault_rows(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_records")).toArray();
}

int completed_rows(const QJsonObject &snapshot)
{
    int completed = 0;
    for (const QJsonValue &row : vault_rows(snapshot))
        completed += row.toObject().value(QStringLiteral("state")).toString() == QStringLiteral("completed");
    return completed;
}

bool failed_row(const QJsonObject &snapshot)
{
    for (const QJsonValue &row : vault_rows(snapshot)) {
        const QString state = row.toObject().value(QStringLiteral("state")).toString();
        if (state == QStringLiteral("failed") || state == QStringLiteral("cancelled"))
            return true;
    }
    return false;
}

// Why a run's transfer ended badly: the state and the error fields of each such row.
void print_failed_rows(const QJsonObject &snapshot)
{
    for (const QJsonValue &value : vault_rows(snapshot)) {
        const QJsonObject row = value.toObject();
        const QString state = row.value(QStringLiteral("state")).toString();
        if (state != QStringLiteral("failed") && state != QStringLiteral("cancelled"))
            continue;
        QStringList fields {state};
        for (auto it = row.begin(); it != row.end(); ++it) {
            if (it.key().contains(QStringLiteral("error")) || it.key().contains(QStringLiteral("reason")))
                fields << QStringLiteral("%1=%2").arg(it.key(), it.value().toVariant().toString());
        }
        std::fprintf(stderr, "  row: %s\n", qPrintable(fields.join(QLatin1Char(' '))));
    }
}

class Bench
{
public:
    Bench(vorlen::devservice::DevServiceHost &host, QString peer, QString scratch, bool agent, bool timeline)
        : host_(host)
        , seed_(host)
        , peer_(std::move(peer))
        , scratch_(std::move(scratch))
        , agent_(agent)
        , timeline_(timeline)
    {
    }

    bool set_up()
    {
        account_ = seed_.account(QStringLiteral("bench"));
        const auto made = seed_.first_personal_vault(account_, QStringLiteral("Bench"));
        if (!made) {
            std::fprintf(stderr, "no vault: %s\n", qPrintable(seed_.last_error()));
            return false;
        }
        vault_ = *made;
        host_.service().vault_storage(QStringLiteral("bench"), qint64 {1} << 50);
        return true;
    }

    QByteArray secrets(const std::optional<VaultEncryptedFileFormat> &format = std::nullopt) const
    {
        const auto config = seed_.config(account_, vault_.authorization_generation);
        QJsonObject object {{QStringLiteral("cookie"), config.session_cookie},
            {QStringLiteral("authorization_generation"), config.authorization_generation},
            {QStringLiteral("vault_key_b64"),
                QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(vault_.root_dir_key.data()), 32).toBase64())}};
        if (format)
            object.insert(QStringLiteral("format"), encrypted_file_format_to_json(*format));
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }

    // One measured size: `runs` peer round trips, then curl over the same pieces.
    std::optional<Rates> measure(qint64 size, int runs)
    {
        const QString source = scratch_ + QStringLiteral("/source.bin");
        if (!write_random(source, size)) {
            std::fprintf(stderr, "could not write the %lld-byte source file\n", static_cast<long long>(size));
            return std::nullopt;
        }
        const QByteArray digest = sha256_of(source);
        const double mib = static_cast<double>(size) / kMiB;
        const QString service = seed_.config(account_).api_base_url.toString();
        Rates rates;
        QString first_object;
        for (int run = 0; run < runs; ++run) {
            // A name of its own per size and run: the same name again (a second size reuses the
            // first's run numbers) would store a second version of the first object instead.
            const QString named = scratch_ + QStringLiteral("/source-%1-%2.bin").arg(size).arg(run);
            if (!QFile::rename(run == 0 ? source : scratch_ + QStringLiteral("/source-%1-%2.bin").arg(size).arg(run - 1),
                    named)) {
                std::fprintf(stderr, "could not name the source file for run %d\n", run);
                return std::nullopt;
            }
            settle_writeback();
            const Started up_started;
            const Child up = run_child(peer_,
                {QStringLiteral("upload"), QStringLiteral("--service"), service, QStringLiteral("--vault"), vault_.vault_id,
                    QStringLiteral("--parent"), vault_.root_object_id, QStringLiteral("--file"), named,
                    QStringLiteral("--transfer"), QStringLiteral("bench-up-%1-%2").arg(size).arg(run),
                    QStringLiteral("--state"), scratch_ + QStringLiteral("/upload-state.sqlite")},
                secrets());
            if (!up.ok)
                return std::nullopt;
            const auto up_result = seconds_to_finalize(up_started);
            print_timeline("peer upload", size, run, up.states);
            const QString object = up.last.value(QStringLiteral("object_id")).toString();
            const auto format = encrypted_file_format_from_json(up.last.value(QStringLiteral("format")).toObject());
            // The download is admitted for the version the upload stored, as the window would.
            const int version = object_version(object);
            if (version < 1) {
                std::fprintf(stderr, "the uploaded object is not in the vault\n");
                return std::nullopt;
            }
            if (first_object.isEmpty())
                first_object = object;
            const QString output = scratch_ + QStringLiteral("/download.bin");
            QFile::remove(output);
            QFile::remove(scratch_ + QStringLiteral("/state.sqlite"));
            settle_writeback();
            const Started down_started;
            const Child down = run_child(peer_,
                {QStringLiteral("download"), QStringLiteral("--service"), service, QStringLiteral("--vault"), vault_.vault_id,
                    QStringLiteral("--object"), object, QStringLiteral("--object-version"), QString::number(version),
                    QStringLiteral("--output"), output, QStringLiteral("--state"),
                    scratch_ + QStringLiteral("/state.sqlite"), QStringLiteral("--transfer"),
                    QStringLiteral("bench-down-%1-%2").arg(size).arg(run)},
                secrets(format));
            if (!down.ok)
                return std::nullopt;
            const auto down_result = seconds_to_rename(output, down_started);
            if (!up_result || !down_result) {
                std::fprintf(stderr, "no finalize request or no promoted output to time the peer's run by\n");
                return std::nullopt;
            }
            print_timeline("peer download", size, run, down.states);
            if (run == 0 && sha256_of(output) != digest) {
                std::fprintf(stderr, "the downloaded file differs\n");
                return std::nullopt;
            }
            QFile::remove(output);
            rates.peer_up.push_back(mib / up.seconds);
            rates.peer_down.push_back(mib / down.seconds);
            rates.peer_up_result.push_back(mib / *up_result);
            rates.peer_down_result.push_back(mib / *down_result);
            rates.idle = rates.idle < 0 ? std::min(up.idle_rss, down.idle_rss) : rates.idle;
            rates.peak_up = std::max(rates.peak_up, up.peak_rss);
            rates.peak_down = std::max(rates.peak_down, down.peak_rss);
        }
        if (runs > 0 && !QFile::rename(scratch_ + QStringLiteral("/source-%1-%2.bin").arg(size).arg(runs - 1), source)) {
            std::fprintf(stderr, "could not name the source file back\n");
            return std::nullopt;
        }
        if (!measure_curl(source, size, first_object, runs, rates))
            return std::nullopt;
        if (agent_ && !measure_agent(source, size, digest, runs, rates))
            return std::nullopt;
        QFile::remove(source);
        return rates;
    }

private:
    void print_timeline(const char *what, qint64 size, int run, const QStringList &states) const
    {
        if (timeline_)
            std::printf("  timeline %s %lld MiB run %d (ms): %s\n", what, static_cast<long long>(size / kMiB), run,
                qPrintable(states.join(QStringLiteral(", "))));
    }

    // Seconds from `started` to the first upload finalization the service received after it.
    std::optional<double> seconds_to_finalize(const Started &started) const
    {
        for (const auto &request : host_.service().requests()) {
            if (request.path.endsWith(QLatin1String("/finalize-upload")) && request.received_ms >= started.steady)
                return static_cast<double>(request.received_ms - started.steady) / 1000;
        }
        return std::nullopt;
    }

    int object_version(const QString &id)
    {
        for (const QJsonValue &object :
            host_.service().vault_state(vault_.vault_id).value(QStringLiteral("objects")).toArray()) {
            if (object.toObject().value(QStringLiteral("id")).toString() == id)
                return object.toObject().value(QStringLiteral("version")).toInt();
        }
        return 0;
    }

    QStringList file_object_ids()
    {
        QStringList ids;
        for (const QJsonValue &object :
            host_.service().vault_state(vault_.vault_id).value(QStringLiteral("objects")).toArray()) {
            if (object.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("file"))
                ids << object.toObject().value(QStringLiteral("id")).toString();
        }
        return ids;
    }

    // The real agent, a fresh process per size so its peaks compare: signed in and unlocked as
    // the window does it, then each run's upload and download timed from the request to the
    // completed row while its high-water mark is watched.
    bool measure_agent(const QString &source, qint64 size, const QByteArray &digest, int runs, Rates &rates)
    {
        RelayAgentProcess agent(QStringLiteral("vault-bench-%1").arg(size), RelayAgentProcess::service_config(host_.service()));
        QString error;
        if (!agent.start(&error)
            || !agent.sign_in(host_.service(), account_.username, QStringLiteral("sign-in password of ") + account_.username,
                &error)) {
            std::fprintf(stderr, "agent: %s\n", qPrintable(error));
            return false;
        }
        const auto ok = [](const vorlen::desktop::ipc::RpcResponse &response) {
            return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
        };
        if (!ok(agent.request(QStringLiteral("vault.refreshWorkspaces")))
            || !ok(agent.request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), account_.password}}))
            || !agent.wait_for_snapshot([](const QJsonObject &snapshot) {
                   return snapshot.value(QStringLiteral("vault")).toObject().value(QStringLiteral("browser_loaded")).toBool();
               }, 120000)) {
            std::fprintf(stderr, "agent: the vault did not open\n");
            return false;
        }
        const qint64 pid = agent.fixture().pid();
        rates.agent_idle = vf::bench::status_bytes(pid, "VmRSS:");
        const double mib = static_cast<double>(size) / kMiB;
        // The new transfer's states as this client sees them: late by the agent's change-event
        // debounce and our snapshot round trip.
        const auto transfers = [](const QJsonObject &snapshot) {
            return snapshot.value(QStringLiteral("vault")).toObject().value(QStringLiteral("transfers")).toArray();
        };
        // The rate to the completed row; `result` gets the rate to the result in place.
        const auto timed = [&](const QString &method, const QJsonObject &params, qint64 *peak,
                               FirstSeen *seen, const std::function<std::optional<double>(const Started &)> &to_result,
                               double *result) -> double {
            const int done = completed_rows(agent.snapshot());
            QSet<QString> known;
            for (const QJsonValue &transfer : transfers(agent.snapshot()))
                known.insert(transfer.toObject().value(QStringLiteral("transfer_id")).toString());
            vf::bench::reset_peak(pid);
            settle_writeback();
            QElapsedTimer clock;
            clock.start();
            const Started started;
            if (!ok(agent.request(method, params)))
                return -1;
            seen->note(QStringLiteral("reply"), clock.elapsed());
            if (!agent.wait_for_snapshot(
                    [&](const QJsonObject &snapshot) {
                        for (const QJsonValue &value : transfers(snapshot)) {
                            const QJsonObject transfer = value.toObject();
                            if (!known.contains(transfer.value(QStringLiteral("transfer_id")).toString()))
                                seen->note(transfer.value(QStringLiteral("state")).toString(), clock.elapsed());
                        }
                        return completed_rows(snapshot) > done || failed_row(snapshot);
                    },
                    3600000)
                || failed_row(agent.snapshot()))
                return -1;
            const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            *peak = std::max(*peak, vf::bench::status_bytes(pid, "VmHWM:"));
            const auto in_place = to_result(started);
            if (!in_place) {
                std::fprintf(stderr, "agent: nothing to time the transfer's result by\n");
                return -1;
            }
            *result = mib / *in_place;
            return mib / seconds;
        };
        // The source is renamed for each run as for the peer's runs: a copy made just before the
        // clock starts would leave a second file's worth of dirty pages to the timed upload.
        for (int run = 0; run < runs; ++run) {
            const QString named = scratch_ + QStringLiteral("/agent-%1-%2.bin").arg(size).arg(run);
            if (!QFile::rename(source, named)) {
                std::fprintf(stderr, "agent: could not name the source file for run %d\n", run);
                return false;
            }
            const QStringList before = file_object_ids();
            FirstSeen up_seen;
            double up_result = 0;
            const double up = timed(QStringLiteral("vault.queueUploadFile"), {{QStringLiteral("local_path"), named}},
                &rates.agent_peak_up, &up_seen, [this](const Started &started) { return seconds_to_finalize(started); },
                &up_result);
            print_timeline("agent upload", size, run, up_seen.text());
            if (!QFile::rename(named, source)) {
                std::fprintf(stderr, "agent: could not name the source file back\n");
                return false;
            }
            QString object;
            for (const QString &id : file_object_ids()) {
                if (!before.contains(id))
                    object = id;
            }
            if (up < 0 || object.isEmpty() || !ok(agent.request(QStringLiteral("vault.browse")))) {
                std::fprintf(stderr, "agent: the upload did not complete\n");
                print_failed_rows(agent.snapshot());
                return false;
            }
            const QString output = scratch_ + QStringLiteral("/agent-download-%1-%2.bin").arg(size).arg(run);
            FirstSeen down_seen;
            double down_result = 0;
            const double down = timed(QStringLiteral("vault.queueDownloadFile"),
                {{QStringLiteral("object_id"), object}, {QStringLiteral("output_path"), output}}, &rates.agent_peak_down,
                &down_seen, [&output](const Started &started) { return seconds_to_rename(output, started); },
                &down_result);
            print_timeline("agent download", size, run, down_seen.text());
            if (down < 0) {
                std::fprintf(stderr, "agent: the download did not complete\n");
                print_failed_rows(agent.snapshot());
                return false;
            }
            const bool equal = run > 0 || sha256_of(output) == digest;
            QFile::remove(output);
            if (!equal) {
                std::fprintf(stderr, "agent: the downloaded file differs\n");
                return false;
            }
            rates.agent_up.push_back(up);
            rates.agent_down.push_back(down);
            rates.agent_up_result.push_back(up_result);
            rates.agent_down_result.push_back(down_result);
        }
        return agent.stop(&error);
    }

    static bool write_random(const QString &path, qint64 size)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QByteArray piece(8 * kMiB, Qt::Uninitialized);
        for (qint64 done = 0; done < size;) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
            const qint64 n = std::min<qint64>(piece.size(), size - done);
            if (file.write(piece.constData(), n) != n)
                return false;
            done += n;
        }
        return file.flush();
    }

    // curl on the same bytes: the source cut into 32 MiB + 16 pieces PUT to a second prepared
    // upload's block URLs, and the first upload's blocks GET to files.
    bool measure_curl(const QString &source, qint64 size, const QString &first_object, int runs, Rates &rates)
    {
        const auto plan = VaultDevServiceSeedPlan::blocks(size);
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "curl: could not read the source file\n");
            return false;
        }
        QStringList pieces;
        for (const auto &block : plan) {
            const QString path = scratch_ + QStringLiteral("/piece-%1").arg(block.block_index);
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(in.read(block.plain_byte_size)) != block.plain_byte_size
                || out.write(QByteArray(16, 't')) != 16) {
                std::fprintf(stderr, "curl: could not write piece %d\n", int(block.block_index));
                return false;
            }
            pieces << path;
        }
        const double mib = static_cast<double>(size) / kMiB;
        VaultClient client(seed_.config(account_, vault_.authorization_generation));
        for (int run = 0; run < runs; ++run) {
            VaultPrepareUploadRequest request = seed_prepare(size, run);
            const VaultPrepareUploadResult prepared = client.prepare_upload(vault_.vault_id, request);
            if (!prepared.ok || prepared.files.empty()) {
                std::fprintf(stderr, "prepare-upload failed: %s\n", qPrintable(prepared.error));
                return false;
            }
            QStringList put {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--parallel"),
                QStringLiteral("--parallel-max"), QStringLiteral("3"), QStringLiteral("-H"),
                QStringLiteral("Content-Type: application/octet-stream")};
            for (const auto &target : prepared.files.front().uploads)
                put << QStringLiteral("-o") << QStringLiteral("/dev/null") << QStringLiteral("-T")
                    << pieces.value(target.block_index) << target.url.toString();
            settle_writeback();
            const Child curl_put = run_child(QStringLiteral("curl"), put, {});
            if (!curl_put.ok)
                return false;
            rates.curl_put.push_back(mib / curl_put.seconds);

            QStringList get {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--parallel"),
                QStringLiteral("--parallel-max"), QStringLiteral("3")};
            for (int start = 0;;) {
                VaultPrepareDownloadRequest page_request;
                page_request.object_id = first_object;
                page_request.start_block_index = start;
                const auto page = client.prepare_download(vault_.vault_id, page_request);
                if (!page.ok) {
                    std::fprintf(stderr, "prepare-download failed: %s\n", qPrintable(page.error));
                    return false;
                }
                for (const auto &block : page.blocks)
                    get << QStringLiteral("-o") << scratch_ + QStringLiteral("/got-%1").arg(block.block_index)
                        << block.url.toString();
                if (!page.has_more_blocks)
                    break;
                start = page.next_block_index;
            }
            settle_writeback();
            const Child curl_get = run_child(QStringLiteral("curl"), get, {});
            if (!curl_get.ok)
                return false;
            rates.curl_get.push_back(mib / curl_get.seconds);
            for (const auto &block : plan)
                QFile::remove(scratch_ + QStringLiteral("/got-%1").arg(block.block_index));

            // What this disk gives writes synced block by block, as the download must make them.
            const QString synced = scratch_ + QStringLiteral("/dd-synced.bin");
            settle_writeback();
            const Child dd = run_child(QStringLiteral("dd"),
                {QStringLiteral("if=") + source, QStringLiteral("of=") + synced, QStringLiteral("bs=32M"),
                    QStringLiteral("oflag=dsync"), QStringLiteral("status=none")},
                {});
            QFile::remove(synced);
            if (!dd.ok)
                return false;
            rates.dd_synced.push_back(mib / dd.seconds);
        }
        for (const QString &piece : pieces)
            QFile::remove(piece);
        return true;
    }

    struct VaultDevServiceSeedPlan
    {
        static std::vector<VaultUploadBlockDescriptor> blocks(qint64 size)
        {
            return vorlen::desktop::vault::testing::VaultDevServiceSeed::block_plan(size);
        }
    };

    // A second upload prepared as the worker prepares one; curl then fills its block URLs.
    VaultPrepareUploadRequest seed_prepare(qint64 size, int run) const
    {
        const QString name = QStringLiteral("curl-%1-%2.bin").arg(size).arg(run);
        const QJsonObject payload = build_vault_metadata_payload(name, QStringLiteral("application/octet-stream"), 0);
        const VaultMetadataEncryptResult first = encrypt_vault_object_metadata(vault_.root_dir_key, payload,
            vault_.vault_id, vault_.root_object_id, QStringLiteral("file"), VaultMetadataGeneration(1),
            VaultMetadataSchemaVersion(1), VaultObjectUuid(QString()), VaultMetadataAead::v1);
        VaultPrepareUploadFile planned;
        planned.parent_object_id = vault_.root_object_id;
        planned.encrypted_metadata = first.metadata;
        planned.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
            vault_.root_dir_key, vault_.vault_id, vault_.root_object_id, QStringLiteral("file"), name);
        planned.search_index
            = build_vault_private_search_index(vault_.root_dir_key, vault_.root_object_id, name, QString());
        planned.plain_byte_size = size;
        planned.block_size_bytes = kBlock;
        planned.blocks = VaultDevServiceSeedPlan::blocks(size);
        planned.block_count = static_cast<int>(planned.blocks.size());
        planned.wrapped_file_key_b64 = wrap_vault_file_key_b64(vault_.root_dir_key, generate_vault_file_key());
        VaultPrepareUploadRequest request;
        request.files = {planned};
        return request;
    }

    vorlen::devservice::DevServiceHost &host_;
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed_;
    vorlen::desktop::vault::testing::SeedAccount account_;
    vorlen::desktop::vault::testing::SeedVault vault_;
    QString peer_;
    QString scratch_;
    bool agent_ = false;
    bool timeline_ = false;
};


// A folder upload through the window's path beside Vault Sync's first sync of the same files
// and curl on the same blocks; each agent a fresh process on a fresh account of its own service
// (curl's prepared uploads stay open, and a service full of them answers every later one slower).
class FolderBench
{
public:
    explicit FolderBench(QString scratch) : agent_seed_(agent_host_), curl_seed_(curl_host_), scratch_(std::move(scratch)) {}

    struct Figures
    {
        std::vector<double> folder_upload, first_sync, curl;
        std::vector<int> folder_writes, folder_key_writes, sync_writes, sync_key_writes;
        // The most uploads running at once, from their "_started" and "_ended" lines.
        std::vector<int> folder_in_flight, sync_in_flight;
        // Times the agent closed the client's connection because an event outgrew its budget.
        std::vector<int> folder_closes, sync_closes;
    };

    bool start()
    {
        if (!agent_host_.started() || !curl_host_.started())
            return false;
        for (vorlen::devservice::DevServiceHost *host : {&agent_host_, &curl_host_})
            host->service().set_entitlements(QString(), {{QStringLiteral("plan"), QStringLiteral("Pro")},
                                                         {QStringLiteral("resume_enabled"), true},
                                                         {QStringLiteral("vault_sync_enabled"), true}});
        return true;
    }

    // `count` files of 4 KiB of random bytes in 100 folders below `root`.
    static bool make_tree(const QString &root, int count, std::vector<QString> *files)
    {
        QByteArray bytes(kFolderFileBytes, Qt::Uninitialized);
        for (int i = 0; i < count; ++i) {
            const QString folder = root + QStringLiteral("/folder-%1").arg(i % kFolderFolders, 3, 10, QLatin1Char('0'));
            if (i < kFolderFolders && !QDir().mkpath(folder))
                return false;
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), kFolderFileBytes / 4);
            const QString path = folder + QStringLiteral("/file-%1.bin").arg(i);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
                return false;
            files->push_back(path);
        }
        return true;
    }

    // The request the window's folder walk sends for `root`: the chosen folder, its folders and
    // their files, each with the size and time the walk read.
    static QJsonObject folder_request(const QString &root, const QString &parent_object_id)
    {
        const QString base = QFileInfo(root).fileName();
        QJsonArray directories{QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("root")},
                                           {QStringLiteral("parent_client_directory_id"), QString()},
                                           {QStringLiteral("name"), base}}};
        QJsonArray files;
        const QDir top(root);
        for (const QString &folder : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString id = QStringLiteral("d-") + folder;
            directories.append(QJsonObject{{QStringLiteral("client_directory_id"), id},
                                           {QStringLiteral("parent_client_directory_id"), QStringLiteral("root")},
                                           {QStringLiteral("name"), folder}});
            const QDir inner(top.filePath(folder));
            for (const QFileInfo &file : inner.entryInfoList(QDir::Files, QDir::Name)) {
                const QString relative = base + QLatin1Char('/') + folder + QLatin1Char('/') + file.fileName();
                files.append(QJsonObject{{QStringLiteral("local_path"), file.absoluteFilePath()},
                                         {QStringLiteral("parent_client_directory_id"), id},
                                         {QStringLiteral("relative_path"), relative},
                                         {QStringLiteral("display_path"), relative},
                                         {QStringLiteral("file_size"), QString::number(file.size())},
                                         {QStringLiteral("last_modified_ms"), file.lastModified().toMSecsSinceEpoch()}});
            }
        }
        return {{QStringLiteral("parent_object_id"), parent_object_id},
                {QStringLiteral("directories"), directories},
                {QStringLiteral("files"), files}};
    }

    // Whether the agent took the request; why not on standard error.
    static bool accepted(const vorlen::desktop::ipc::RpcResponse &reply, const char *what)
    {
        if (reply.valid && reply.ok && reply.result.value(QStringLiteral("ok")).toBool())
            return true;
        std::fprintf(stderr, "%s refused: %s %s %s %s\n", what, qPrintable(reply.error_code), qPrintable(reply.error_message),
                     qPrintable(reply.local_error), QJsonDocument(reply.result).toJson(QJsonDocument::Compact).left(400).constData());
        return false;
    }

    // One run of each: curl, the folder upload, the first sync.
    bool run(const QString &tree, const std::vector<QString> &files, int run_index, Figures &figures)
    {
        const auto curl = curl_seconds(files);
        if (!curl)
            return false;
        figures.curl.push_back(*curl);
        const int count = static_cast<int>(files.size());
        const auto uploaded = timed_agent(QStringLiteral("folder-%1").arg(run_index), count,
            [&](RelayAgentProcess &agent, const SeedVault &vault) {
                // Not waited for: the agent may close the connection before it answers (the
                // snapshot of a large admission outgrows an event), and the uploads go on.
                return !agent.send(QStringLiteral("vault.queueFolderUpload"), folder_request(tree, vault.root_object_id))
                            .isEmpty();
            });
        if (!uploaded)
            return false;
        figures.folder_upload.push_back(uploaded->seconds);
        figures.folder_writes.push_back(uploaded->writes);
        figures.folder_key_writes.push_back(uploaded->key_writes);
        figures.folder_in_flight.push_back(uploaded->most_in_flight);
        figures.folder_closes.push_back(uploaded->closes);
        const QString copy = scratch_ + QStringLiteral("/sync-copy-%1").arg(run_index);
        QDir(copy).removeRecursively();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), tree, copy}) != 0)
            return false;
        const auto synced = timed_agent(QStringLiteral("sync-%1").arg(run_index), count,
            [&](RelayAgentProcess &agent, const SeedVault &) {
                return accepted(agent.request(QStringLiteral("vault.sync.enable"), {{QStringLiteral("local_path"), copy}},
                                              kFolderWaitMs),
                                "vault.sync.enable");
            });
        QDir(copy).removeRecursively();
        if (!synced)
            return false;
        figures.first_sync.push_back(synced->seconds);
        figures.sync_writes.push_back(synced->writes);
        figures.sync_key_writes.push_back(synced->key_writes);
        figures.sync_in_flight.push_back(synced->most_in_flight);
        figures.sync_closes.push_back(synced->closes);
        return true;
    }

private:
    using SeedAccount = vorlen::desktop::vault::testing::SeedAccount;
    using SeedVault = vorlen::desktop::vault::testing::SeedVault;

    struct AgentRun
    {
        double seconds = 0;
        int writes = 0;
        int key_writes = 0;
        int most_in_flight = 0;
        int closes = 0;
    };

    // A fresh agent, signed in and unlocked as the window does it; `begin` starts the uploads
    // and the clock runs until `count` of them ended completed, as the agent's log says (read
    // only as it grows).
    std::optional<AgentRun> timed_agent(const QString &name, int count,
                                        const std::function<bool(RelayAgentProcess &, const SeedVault &)> &begin)
    {
        SeedAccount account = agent_seed_.account(QStringLiteral("f%1").arg(++accounts_));
        const auto made = agent_seed_.first_personal_vault(account, QStringLiteral("Folder bench"));
        if (!made)
            return std::nullopt;
        RelayAgentProcess agent(QStringLiteral("vault-folder-bench-") + name,
                                RelayAgentProcess::service_config(agent_host_.service()));
        QString error;
        const auto ok = [](const vorlen::desktop::ipc::RpcResponse &r) {
            return r.valid && r.ok && r.result.value(QStringLiteral("ok")).toBool();
        };
        if (!agent.start(&error)
            || !agent.sign_in(agent_host_.service(), account.username,
                              QStringLiteral("sign-in password of ") + account.username, &error)
            || !ok(agent.request(QStringLiteral("vault.refreshWorkspaces")))
            || !ok(agent.request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), account.password}}))
            || !agent.wait_for_snapshot(
                [](const QJsonObject &s) {
                    return s.value(QStringLiteral("vault")).toObject().value(QStringLiteral("browser_loaded")).toBool();
                },
                120000)) {
            std::fprintf(stderr, "agent %s: the vault did not open %s\n", qPrintable(name), qPrintable(error));
            return std::nullopt;
        }
        vf::test_support::AgentLogTail tail(agent.fixture().log_file());
        (void)tail.take_new();
        static const QByteArray started = "desktop_agent vault upload_started transfer_fp=";
        static const QByteArray ended = "desktop_agent vault upload_ended transfer_fp=";
        static const QByteArray write = "secure_store backend=secret-service op=write ";
        static const QByteArray closed = "desktop_ipc peer_close reason=event_preflight_overflow";
        const QByteArray profile_key = " key_fp="
            + vorlen::desktop::diagnostic_fingerprint(vorlen::desktop::desktop_vault_transfer_seal_key_ref(), 12).toLatin1()
            + ' ';
        QSet<QByteArray> completed;
        QSet<QByteArray> running;
        AgentRun run;
        const auto read = [&] {
            for (const QByteArray &line : tail.take_new().split('\n')) {
                if (const qsizetype at = line.indexOf(started); at >= 0) {
                    running.insert(line.mid(at + started.size()).split(' ').value(0));
                    run.most_in_flight = std::max(run.most_in_flight, static_cast<int>(running.size()));
                }
                if (const qsizetype at = line.indexOf(ended); at >= 0) {
                    const QByteArray id = line.mid(at + ended.size()).split(' ').value(0);
                    running.remove(id);
                    if (line.contains(" state=completed"))
                        completed.insert(id);
                }
                if (line.contains(closed))
                    ++run.closes;
                if (line.contains(write)) {
                    ++run.writes;
                    run.key_writes += line.contains(profile_key) ? 1 : 0;
                }
            }
            return completed.size() >= count;
        };
        ::sync();
        QElapsedTimer clock;
        clock.start();
        if (!begin(agent, *made)) {
            // What the agent said last explains a refusal or a lost connection.
            QFile log(agent.fixture().log_file());
            const QByteArray text = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
            const QList<QByteArray> lines = text.split('\n');
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - 25); i < lines.size(); ++i)
                std::fprintf(stderr, "  agent log: %s\n", lines[i].left(300).constData());
            std::fprintf(stderr, "agent %s: the request was refused (agent %s)\n", qPrintable(name),
                         agent.running() ? "running" : "gone");
            return std::nullopt;
        }
        // Ends early when no upload completes for three minutes: a refused or stuck request.
        QElapsedTimer quiet;
        quiet.start();
        qsizetype seen = 0;
        const auto progressing = [&] {
            if (read())
                return true;
            if (completed.size() != seen) {
                seen = completed.size();
                quiet.restart();
            }
            return quiet.elapsed() > 180000;
        };
        if (!agent.wait_for_unasked(progressing, kFolderWaitMs) || completed.size() < count) {
            std::fprintf(stderr, "agent %s: %lld of %d uploads completed\n", qPrintable(name),
                         static_cast<long long>(completed.size()), count);
            return std::nullopt;
        }
        run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (!agent.stop(&error))
            std::fprintf(stderr, "agent %s: %s\n", qPrintable(name), qPrintable(error));
        return run;
    }

    // curl PUTting each file's bytes and a 16-byte tag's worth (a sealed block's size) to the
    // block URLs of the same files prepared on curl's service, 8 at a time.
    std::optional<double> curl_seconds(const std::vector<QString> &files)
    {
        SeedAccount account = curl_seed_.account(QStringLiteral("c%1").arg(++accounts_));
        const auto made = curl_seed_.first_personal_vault(account, QStringLiteral("curl"));
        if (!made)
            return std::nullopt;
        const SeedVault vault = *made;
        VaultClientConfig config = curl_seed_.config(account, vault.authorization_generation);
        config.timeout_ms = kFolderWaitMs;
        VaultClient client(config);
        const QString config_path = scratch_ + QStringLiteral("/curl-folder.conf");
        QFile list(config_path);
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return std::nullopt;
        QDir().mkpath(scratch_ + QStringLiteral("/folder-pieces"));
        for (std::size_t first = 0; first < files.size(); first += kFolderPrepareBatch) {
            VaultPrepareUploadRequest request;
            const std::size_t end = std::min(files.size(), first + kFolderPrepareBatch);
            for (std::size_t i = first; i < end; ++i) {
                const QString name = QStringLiteral("curl-%1.bin").arg(i);
                const VaultPrepareUploadFile planned = vf::bench::planned_root_file(vault, name, kFolderFileBytes, kBlock);
                request.files.push_back(planned);
            }
            const VaultPrepareUploadResult prepared = client.prepare_upload(vault.vault_id, request);
            if (!prepared.ok || prepared.files.size() != request.files.size()) {
                std::fprintf(stderr, "curl: prepare-upload failed: %s\n", qPrintable(prepared.error));
                return std::nullopt;
            }
            for (std::size_t i = first; i < end; ++i) {
                QFile in(files[i]);
                const QString piece = scratch_ + QStringLiteral("/folder-pieces/%1").arg(i);
                QFile out(piece);
                if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)
                    || out.write(in.readAll() + QByteArray(16, 't')) != kFolderFileBytes + 16)
                    return std::nullopt;
                for (const auto &target : prepared.files[i - first].uploads)
                    list.write(QStringLiteral("upload-file = \"%1\"\noutput = \"/dev/null\"\nurl = \"%2\"\n")
                                   .arg(piece, target.url.toString())
                                   .toUtf8());
            }
        }
        list.close();
        ::sync();
        const Child curl = run_child(QStringLiteral("curl"),
            {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--parallel"), QStringLiteral("--parallel-max"),
             QStringLiteral("8"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream"),
             QStringLiteral("-K"), config_path},
            {});
        QDir(scratch_ + QStringLiteral("/folder-pieces")).removeRecursively();
        if (!curl.ok)
            return std::nullopt;
        return curl.seconds;
    }

    vorlen::devservice::DevServiceHost agent_host_;
    vorlen::desktop::vault::testing::VaultDevServiceSeed agent_seed_;
    vorlen::devservice::DevServiceHost curl_host_;
    vorlen::desktop::vault::testing::VaultDevServiceSeed curl_seed_;
    QString scratch_;
    int accounts_ = 0;
};

// The folder upload measure; 0 met, 3 missed, 1 failed.
int measure_folder_upload(const QString &scratch, int count, int runs)
{
    FolderBench bench(scratch);
    if (!bench.start()) {
        std::fprintf(stderr, "the devservice did not start\n");
        return 1;
    }
    const QString tree = scratch + QStringLiteral("/Folder upload");
    std::vector<QString> files;
    if (!FolderBench::make_tree(tree, count, &files)) {
        std::fprintf(stderr, "could not write the tree\n");
        return 1;
    }
    FolderBench::Figures figures;
    for (int run = 0; run < runs; ++run) {
        if (!bench.run(tree, files, run, figures))
            return 1;
    }
    const double up = median(figures.folder_upload);
    const double sync = median(figures.first_sync);
    const double curl = median(figures.curl);
    const std::size_t mid = figures.folder_writes.size() / 2;
    std::printf("folder upload through the window's request of %d files of 4 KiB in %d folders, %d runs (medians)\n",
                count, kFolderFolders, runs);
    std::printf("  agent folder upload %.2f s  first sync of the same files %.2f s  curl PUT x8 %.2f s\n", up, sync, curl);
    std::printf("  ratio to the first sync %.2f  ratio to curl %.2f\n", sync > 0 ? up / sync : 0, curl > 0 ? up / curl : 0);
    const auto tsv = [](const char *name, const std::vector<double> &values) {
        QStringList raw;
        for (const double v : values)
            raw << QString::number(v, 'f', 3);
        std::printf("%s\ttime\ts\t%.3f\t%.3f\t%.3f\t%zu\t%s\n", name, *std::min_element(values.begin(), values.end()),
                    median(values), *std::max_element(values.begin(), values.end()), values.size(),
                    qPrintable(raw.join(u',')));
    };
    tsv(qPrintable(QStringLiteral("agent_folder_upload_%1_files").arg(count)), figures.folder_upload);
    tsv(qPrintable(QStringLiteral("agent_first_sync_%1_files").arg(count)), figures.first_sync);
    tsv(qPrintable(QStringLiteral("curl_put_%1_files").arg(count)), figures.curl);
    std::printf("  Secret Service writes (run %zu): folder upload %d (%d of them the profile's sealing key, made once "
                "per profile) for its one admission batch; first sync %d (%d the sealing key)\n",
                mid + 1, figures.folder_writes[mid], figures.folder_key_writes[mid], figures.sync_writes[mid],
                figures.sync_key_writes[mid]);
    // Not the lanes in use: a lane takes its next transfer as soon as its last one completed,
    // while that one's end is logged only with the gathered completion commit a few ms later.
    std::printf("  most uploads begun and not yet logged as ended (run %zu; the ends are logged in gathered "
                "batches, so more than the lanes): folder upload %d, first sync %d\n",
                mid + 1,
                figures.folder_in_flight[mid], figures.sync_in_flight[mid]);
    std::printf("  the client's connection closed by the agent (run %zu; an event over its budget): folder upload %d "
                "times, first sync %d times\n",
                mid + 1, figures.folder_closes[mid], figures.sync_closes[mid]);
    const bool time_met = up <= kFolderShareOfFirstSync * sync;
    const bool keyring_met = figures.folder_writes[mid] - figures.folder_key_writes[mid] <= 1;
    std::printf("  goal folder upload within 2 x the first sync of the same files: %s\n", verdict(time_met));
    std::printf("  goal at most one Secret Service write per admission batch: %s\n", verdict(keyring_met));
    return time_met && keyring_met ? 0 : 3;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Vault transfer worker throughput beside curl."));
    parser.addHelpOption();
    const QCommandLineOption size_option(QStringLiteral("size"), QStringLiteral("File size in MiB."), QStringLiteral("MiB"),
        QStringLiteral("1024"));
    const QCommandLineOption compare_option(QStringLiteral("compare-size"),
        QStringLiteral("A second size in MiB whose peaks must stay within 16 MiB."), QStringLiteral("MiB"));
    const QCommandLineOption dir_option(QStringLiteral("dir"), QStringLiteral("Scratch folder on the disk to measure."),
        QStringLiteral("path"));
    const QCommandLineOption runs_option(QStringLiteral("runs"), QStringLiteral("Runs per size."), QStringLiteral("n"),
        QStringLiteral("3"));
    const QCommandLineOption agent_option(QStringLiteral("agent"),
        QStringLiteral("Also through the real agent over IPC (needs the built agent)."));
    const QCommandLineOption timeline_option(QStringLiteral("timeline"),
        QStringLiteral("Print when each run's transfer states were first seen."));
    const QCommandLineOption folder_option(QStringLiteral("folder-files"),
        QStringLiteral("Measure a folder upload of this many 4 KiB files instead."), QStringLiteral("n"));
    parser.addOptions({size_option, compare_option, dir_option, runs_option, agent_option, timeline_option, folder_option});
    parser.process(app);
    bool ok = false;
    std::vector<qint64> sizes {parser.value(size_option).toLongLong(&ok)};
    const int runs = parser.value(runs_option).toInt(&ok) ;
    if (!ok || sizes.front() < 1 || sizes.front() > 65536 || runs < 1 || runs > 20) {
        std::fprintf(stderr, "--size takes 1 to 65536 MiB, --runs 1 to 20\n");
        return 2;
    }
    if (parser.isSet(compare_option)) {
        const qint64 compare = parser.value(compare_option).toLongLong(&ok);
        if (!ok || compare < 1 || compare > 65536) {
            std::fprintf(stderr, "--compare-size takes 1 to 65536 MiB\n");
            return 2;
        }
        sizes.push_back(compare);
    }
    QTemporaryDir temporary(parser.isSet(dir_option) ? parser.value(dir_option) + QStringLiteral("/vault-transfer-XXXXXX")
                                                     : QString());
    if (!temporary.isValid()) {
        std::fprintf(stderr, "no scratch folder\n");
        return 2;
    }
    if (parser.isSet(folder_option)) {
        const int files = parser.value(folder_option).toInt(&ok);
        if (!ok || files < 100 || files > 1000000) {
            std::fprintf(stderr, "--folder-files takes 100 to 1000000\n");
            return 2;
        }
        const int result = measure_folder_upload(temporary.path(), files, runs);
        std::printf("goals %s (set for an 8-core machine)\n", verdict(result == 0));
        return result;
    }
    const QString peer = QStringLiteral(VF_VAULT_PEER);
    if (!QFile::exists(peer)) {
        std::fprintf(stderr, "build vorlenfile-vault-peer first (%s)\n", qPrintable(peer));
        return 2;
    }
    vorlen::devservice::DevServiceHost host;
    if (!host.started())
        return 1;
    // Nothing stored is removed before the end: per size, every run keeps the peer's and curl's
    // objects (and the agent's) in the service, and the folder holds the source, curl's pieces,
    // one download and curl's fetched blocks. A disk that fills up mid-run fails a transfer
    // for a reason that is not the client's, so say so before the first byte.
    qint64 needed = qint64 {1} << 30;
    for (const qint64 mib : sizes)
        needed += mib * kMiB * (runs * (parser.isSet(agent_option) ? 3 : 2) + 4);
    for (const QString &folder : {temporary.path(), host.service().data_dir()}) {
        const qint64 free_bytes = QStorageInfo(folder).bytesAvailable();
        if (free_bytes >= 0 && free_bytes < needed) {
            std::fprintf(stderr, "%s has %.1f GiB free; these runs need about %.1f GiB (fewer --runs or a smaller size)\n",
                qPrintable(folder), static_cast<double>(free_bytes) / (kMiB * 1024),
                static_cast<double>(needed) / (kMiB * 1024));
            return 2;
        }
    }
    Bench bench(host, peer, temporary.path(), parser.isSet(agent_option), parser.isSet(timeline_option));
    if (!bench.set_up())
        return 1;
    const auto governor = std::make_shared<vorlen::native::TransferResources>()->snapshot();

    bool all_met = true;
    std::vector<qint64> peaks;
    std::vector<qint64> agent_peaks;
    for (const qint64 mib : sizes) {
        const auto rates = bench.measure(mib * kMiB, runs);
        if (!rates)
            return 1;
        const double up = median(rates->peer_up);
        const double down = median(rates->peer_down);
        const double put = median(rates->curl_put);
        const double get = median(rates->curl_get);
        std::printf("%lld MiB, %d runs (medians)\n", static_cast<long long>(mib), runs);
        std::printf("  upload   peer %8.0f MiB/s  curl PUT %8.0f MiB/s  ratio %.2f\n", up, put, put > 0 ? up / put : 0);
        std::printf("  download peer %8.0f MiB/s  curl GET %8.0f MiB/s  ratio %.2f\n", down, get, get > 0 ? down / get : 0);
        const double dd = median(rates->dd_synced);
        std::printf("  disk: dd writing 32 MiB blocks, each synced, %.0f MiB/s; the download (which syncs each block and\n"
                    "  curl does not) at %.2f of it; not a goal\n",
            dd, dd > 0 ? down / dd : 0);
        std::printf("  peer RSS idle %.1f MiB, peak upload %.1f MiB, peak download %.1f MiB\n",
            static_cast<double>(rates->idle) / kMiB, static_cast<double>(rates->peak_up) / kMiB,
            static_cast<double>(rates->peak_down) / kMiB);
        std::printf("  governor: memory_constrained %s, effective CPU workers %d\n",
            governor.memory_constrained ? "true" : "false", governor.effective_cpu_workers);
        const bool upload_met = up >= kUploadShare * put && up >= kUploadFloor;
        const bool download_met = down >= kDownloadShare * get && down >= kDownloadFloor;
        const bool memory_met = rates->peak_up <= rates->idle + kPeakAllowance
            && rates->peak_down <= rates->idle + kPeakAllowance;
        std::printf("  goal upload at least %.1f x curl and %.0f MiB/s: %s\n", kUploadShare, kUploadFloor, verdict(upload_met));
        std::printf("  goal download at least %.1f x curl and %.0f MiB/s: %s\n", kDownloadShare, kDownloadFloor,
            verdict(download_met));
        std::printf("  goal peak RSS at most idle + 640 MiB: %s\n", verdict(memory_met));
        all_met = all_met && upload_met && download_met && memory_met;
        peaks.push_back(std::max(rates->peak_up, rates->peak_down));
        const auto tsv = [](const char *name, const std::vector<double> &values) {
            QStringList raw;
            for (const double v : values)
                raw << QString::number(v, 'f', 1);
            std::printf("%s\tthroughput\tMiB/s\t%.1f\t%.1f\t%.1f\t%zu\t%s\n", name,
                *std::min_element(values.begin(), values.end()), median(values),
                *std::max_element(values.begin(), values.end()), values.size(), qPrintable(raw.join(u',')));
        };
        tsv("vault_upload", rates->peer_up);
        tsv("vault_download", rates->peer_down);
        tsv("curl_put", rates->curl_put);
        tsv("curl_get", rates->curl_get);
        tsv("dd_synced_write", rates->dd_synced);
        if (parser.isSet(agent_option)) {
            const double agent_up = median(rates->agent_up);
            const double agent_down = median(rates->agent_down);
            std::printf("  to the completed row the client saw (the agent's) and the peer's exit:\n");
            std::printf("  upload   agent %7.0f MiB/s  peer %8.0f MiB/s  ratio %.2f\n", agent_up, up, up > 0 ? agent_up / up : 0);
            std::printf("  download agent %7.0f MiB/s  peer %8.0f MiB/s  ratio %.2f\n", agent_down, down,
                down > 0 ? agent_down / down : 0);
            const double agent_up_result = median(rates->agent_up_result);
            const double agent_down_result = median(rates->agent_down_result);
            const double peer_up_result = median(rates->peer_up_result);
            const double peer_down_result = median(rates->peer_down_result);
            std::printf("  to the result in place (finalize received, output renamed), both sides:\n");
            std::printf("  upload   agent %7.0f MiB/s  peer %8.0f MiB/s  ratio %.2f\n", agent_up_result, peer_up_result,
                peer_up_result > 0 ? agent_up_result / peer_up_result : 0);
            std::printf("  download agent %7.0f MiB/s  peer %8.0f MiB/s  ratio %.2f\n", agent_down_result,
                peer_down_result, peer_down_result > 0 ? agent_down_result / peer_down_result : 0);
            std::printf("  agent RSS idle %.1f MiB, peak upload %.1f MiB, peak download %.1f MiB\n",
                static_cast<double>(rates->agent_idle) / kMiB, static_cast<double>(rates->agent_peak_up) / kMiB,
                static_cast<double>(rates->agent_peak_down) / kMiB);
            const bool agent_rate_met = agent_up_result >= kAgentShare * peer_up_result
                && agent_down_result >= kAgentShare * peer_down_result;
            const bool agent_memory_met = rates->agent_peak_up <= rates->agent_idle + kPeakAllowance
                && rates->agent_peak_down <= rates->agent_idle + kPeakAllowance;
            std::printf("  goal agent at least %.1f x the peer each way (to the result in place): %s\n", kAgentShare,
                verdict(agent_rate_met));
            std::printf("  goal agent peak RSS at most idle + 640 MiB: %s\n", verdict(agent_memory_met));
            all_met = all_met && agent_rate_met && agent_memory_met;
            agent_peaks.push_back(std::max(rates->agent_peak_up, rates->agent_peak_down));
            tsv("agent_vault_upload", rates->agent_up);
            tsv("agent_vault_download", rates->agent_down);
            tsv("vault_upload_in_place", rates->peer_up_result);
            tsv("vault_download_in_place", rates->peer_down_result);
            tsv("agent_vault_upload_in_place", rates->agent_up_result);
            tsv("agent_vault_download_in_place", rates->agent_down_result);
        }
    }
    if (agent_peaks.size() == 2) {
        const bool flat = std::abs(agent_peaks[1] - agent_peaks[0]) <= kPeakFlatness;
        std::printf("goal: the agent's second size's peak within 16 MiB of the first's: %s\n", verdict(flat));
        all_met = all_met && flat;
    }
    if (peaks.size() == 2) {
        const bool flat = std::abs(peaks[1] - peaks[0]) <= kPeakFlatness;
        std::printf("goal: the second size's peak within 16 MiB of the first's: %s\n", verdict(flat));
        all_met = all_met && flat;
    }
    std::printf("goals %s (set for an 8-core machine)\n", verdict(all_met));
    return all_met ? 0 : 3;
}
